// Wake-ups of a still picture: context switches and system calls per second of the running
// program, headless and under a private Xvfb (preview, and overlay with xcompmgr), with and
// without the clock, beside the same figures with a ticker running (the per-frame pace).
//
// Each case runs two copies of the program with the same picture for the same window of
// time: one is counted from /proc/PID/status (context switches, nothing attached to it),
// the other under `strace -c` (system calls; strace itself adds context switches, so the
// two are kept apart). Under X11 each copy has a server of its own: two overlays on one
// display would keep raising themselves above each other. A window with the clock is placed around a minute boundary, so that
// the one wake of the minute falls inside it. Usage: bench_wakeups [seconds] (default 10).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/support/process.h"
#include "tests/x11/xserver.h"

namespace {

// The program on pipes (its output is never read: it writes a line or two at most), DISPLAY
// as given (empty: unset).
Program start(const char* program, const std::string& display) {
  unsetenv("WAYLAND_DISPLAY");
  if (display.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", display.c_str(), 1);
  }
  Program p;
  if (!start_program(program, &p)) stop_program(&p);
  return p;
}

// strace -c attached to the process, its summary in a file.
struct Tracer {
  pid_t pid = -1;
  std::string summary;
};

Tracer trace(pid_t target) {
  Tracer t;
  t.summary = "/tmp/lanternboard-wakeups-" + std::to_string(getpid()) + ".txt";
  t.pid = fork();
  if (t.pid == 0) {
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    const std::string p = std::to_string(target);
    execlp("strace", "strace", "-c", "-f", "-o", t.summary.c_str(), "-p", p.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  return t;
}

// Stops strace and reads the calls of its "total" line (a summary without one: no call at
// all); -1 when strace had already ended (it could not attach).
long untrace(Tracer* t) {
  if (waitpid(t->pid, nullptr, WNOHANG) == t->pid) return -1;
  kill(t->pid, SIGINT);
  waitpid(t->pid, nullptr, 0);
  FILE* f = std::fopen(t->summary.c_str(), "r");
  long calls = -1;
  if (f != nullptr) {
    calls = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strstr(line, "total") == nullptr) continue;
      double percent = 0, seconds = 0;
      long usecs = 0, n = 0;
      if (std::sscanf(line, "%lf %lf %ld %ld", &percent, &seconds, &usecs, &n) == 4) calls = n;
      // Without a usecs/call column (too few calls to average) the third number is the count.
      else if (std::sscanf(line, "%lf %lf %ld", &percent, &seconds, &n) == 3) calls = n;
    }
    std::fclose(f);
  }
  std::remove(t->summary.c_str());
  return calls;
}

void sleep_seconds(double s) {
  const timespec t{static_cast<time_t>(s), static_cast<long>((s - static_cast<long>(s)) * 1e9)};
  nanosleep(&t, nullptr);
}

struct Figures {
  double switches_per_second;
  double calls_per_second;  // -1 without strace
};

Figures measure(const char* program, const std::string& display, const std::string& display2,
                const char* command, bool around_minute, int seconds, bool with_strace) {
  Program counted = start(program, display);
  Program traced = with_strace ? start(program, display2) : Program{};
  for (const Program* p : {&counted, &traced}) {
    if (p->process.pid > 0 && !send(*p, command)) return {-1, -1};
  }
  sleep_seconds(1.5);  // started, opened, drawn
  if (around_minute) {
    // Start half a window before the next minute boundary (the wall clock's, as the clock's).
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double into = static_cast<double>(now.tv_sec % 60) + now.tv_nsec / 1e9;
    double wait = 60.0 - into - seconds / 2.0;
    while (wait < 0) wait += 60.0;
    sleep_seconds(wait);
  }
  Tracer tracer = with_strace ? trace(traced.process.pid) : Tracer{};
  sleep_seconds(0.2);  // strace attached before the window starts
  const long before = process_context_switches(counted.process.pid);
  sleep_seconds(seconds);
  const long after = process_context_switches(counted.process.pid);
  const long calls = with_strace ? untrace(&tracer) : -1;
  stop_program(&counted);
  stop_program(&traced);
  return {static_cast<double>(after - before) / seconds,
          calls >= 0 ? static_cast<double>(calls) / (seconds + 0.2) : -1};
}

void report(const char* what, const Figures& f, const Figures& ticker) {
  std::printf("%-40s %8.2f switches/s (%6.4f of the ticker's)", what, f.switches_per_second,
              ticker.switches_per_second > 0 ? f.switches_per_second / ticker.switches_per_second
                                             : 0.0);
  if (f.calls_per_second >= 0) {
    std::printf(", %8.2f syscalls/s (%6.4f of the ticker's)", f.calls_per_second,
                ticker.calls_per_second > 0 ? f.calls_per_second / ticker.calls_per_second : 0.0);
  }
  std::printf("\n");
  std::fflush(stdout);  // before the next fork, or the child would print it again
}

constexpr const char* kStill = "0 0 0 5 1 1 ALERT\n";
constexpr const char* kStillWithClock = "0 1 0 5 1 1 24 ALERT\n";
constexpr const char* kTicker = "1 0 1 5 0 0 0 2 0 35 Hello\n";

void run_output(const char* program, const std::string& display, const std::string& display2,
                const char* name, int seconds, bool with_strace) {
  const Figures ticker = measure(program, display, display2, kTicker, false, seconds, with_strace);
  char label[96];
  std::snprintf(label, sizeof label, "%s, ticker running", name);
  report(label, ticker, ticker);
  std::snprintf(label, sizeof label, "%s, still, no clock", name);
  report(label, measure(program, display, display2, kStill, false, seconds, with_strace), ticker);
  std::snprintf(label, sizeof label, "%s, still, clock (a minute turns)", name);
  report(label, measure(program, display, display2, kStillWithClock, true, seconds, with_strace),
         ticker);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (seconds < 1 || seconds > 50) {
    std::fprintf(stderr, "usage: bench_wakeups [seconds, 1 to 50]\n");
    return 2;
  }
  const char* program = LANTERNBOARD_PATH;
  const bool with_strace = program_on_path("strace");
  if (!with_strace) std::printf("strace is not installed: system calls are not counted\n");
  std::printf("over %d s windows\n", seconds);
  std::fflush(stdout);
  run_output(program, "", "", "headless", seconds, with_strace);

  if (!program_on_path("Xvfb")) {
    std::printf("Xvfb not installed: the X11 figures are skipped\n");
    return 0;
  }
  for (const bool composited : {false, true}) {
    XServer servers[2];
    Child compositors[2];
    std::string why;
    bool ready = true;
    for (int k = 0; k < 2 && ready; ++k) {
      ready = start_xvfb(&servers[k], 1280, 720, {}, &why) &&
              (!composited || (program_on_path("xcompmgr") &&
                               start_compositor(servers[k].display, &compositors[k], &why)));
    }
    if (ready) {
      run_output(program, servers[0].display, servers[1].display,
                 composited ? "X11 overlay (xcompmgr)" : "X11 preview", seconds, with_strace);
    } else {
      std::printf("%s figures skipped: %s\n", composited ? "overlay" : "X11",
                  why.empty() ? "no xcompmgr" : why.c_str());
    }
    for (int k = 0; k < 2; ++k) {
      stop_child(&compositors[k]);
      stop_xvfb(&servers[k]);
    }
  }
  return 0;
}
