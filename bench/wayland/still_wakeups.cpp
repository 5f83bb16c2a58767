// What a picture costs while it waits, on the Wayland output under a private headless sway
// at 1920 x 1080: the built program's context switches a second (each wake-up of its one
// wait is one) and CPU share, and sway's CPU share, over 10 s each: a still picture without
// the clock (nothing should wake it), with the clock (a frame at each minute), and with a
// ticker running as the yardstick; the still figures are also printed as a share of the
// ticker's. With strace on PATH, the program's system calls a second too. Last, how long
// the output takes to close, open again and present a whole frame (81 after 80: nothing is
// shown meanwhile; a resize keeps the surface instead), next to sway's frame time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "display/display.h"
#include "display/wayland.h"
#include "tests/support/process.h"
#include "tests/wayland/compositor.h"

namespace {

constexpr double kSeconds = 10.0;

// Voluntary plus involuntary context switches of the process so far, from /proc.
long context_switches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// strace -c on the process for kSeconds; the total of its calls, or -1.
long count_syscalls(pid_t pid, const std::string& folder) {
  const std::string out = folder + "/strace.txt";
  const std::string seconds = std::to_string(static_cast<int>(kSeconds));
  const std::string pid_text = std::to_string(pid);
  const pid_t tracer = fork();
  if (tracer == 0) {
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    execlp("timeout", "timeout", "-s", "INT", seconds.c_str(), "strace", "-c", "-o", out.c_str(),
           "-p", pid_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(tracer, &status, 0);
  std::ifstream summary(out);
  if (!summary) return -1;  // strace did not run
  std::string line, last_total;
  while (std::getline(summary, line)) {
    if (line.find("total") != std::string::npos) last_total = line;
  }
  unlink(out.c_str());
  if (last_total.empty()) return 0;  // strace writes an empty summary for no calls at all
  // "100.00    0.000123           1        42         3 total": calls is the 4th column.
  char percent[32], seconds_text[32], usecs[32];
  long calls = -1;
  if (std::sscanf(last_total.c_str(), "%31s %31s %31s %ld", percent, seconds_text, usecs,
                  &calls) != 4) {
    return -1;
  }
  return calls;
}

struct Figures {
  double switches_per_second = 0;
  double cpu_share = 0;
  double sway_share = 0;
  double syscalls_per_second = -1;
};

Figures measure(const Program& program, const Compositor& sway, const char* command,
                bool with_strace) {
  Figures f;
  if (!send(program, command)) return f;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long switches0 = context_switches(program.process.pid);
  const double cpu0 = process_cpu_seconds(program.process.pid);
  const double sway0 = process_cpu_seconds(sway.process.pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.switches_per_second = static_cast<double>(context_switches(program.process.pid) - switches0) / wall;
  f.cpu_share = 100.0 * (process_cpu_seconds(program.process.pid) - cpu0) / wall;
  f.sway_share = 100.0 * (process_cpu_seconds(sway.process.pid) - sway0) / wall;
  if (with_strace) {
    const long calls = count_syscalls(program.process.pid, sway.runtime_dir);
    if (calls >= 0) f.syscalls_per_second = static_cast<double>(calls) / kSeconds;
  }
  return f;
}

}  // namespace

int main() {
  for (const char* program : {"sway", "swaymsg"}) {
    if (!program_on_path(program)) {
      std::printf("%s not installed: no figures\n", program);
      return 0;
    }
  }
  Compositor sway;
  std::string why;
  if (!start_sway(&sway, 1920, 1080, &why)) {
    std::printf("no figures: %s\n", why.c_str());
    return 0;
  }
  use_compositor(sway);
  unsetenv("DISPLAY");
  signal(SIGPIPE, SIG_IGN);
  Program program;
  if (!start_program(LANTERNBOARD_PATH, &program)) {
    std::printf("no figures: the program did not start\n");
    stop_compositor(&sway);
    return 0;
  }
  const bool with_strace = program_on_path("strace");
  struct Case {
    const char* label;
    const char* command;
  };
  const Case cases[] = {
      {"still, box only", "0 0 0 5 1 1 24 ALERT\n"},
      {"still, box and clock", "0 1 0 5 1 1 24 ALERT\n"},
      {"ticker running (yardstick)",
       "0 2 1 5 2 0 24 80 0 0 0 2 0 30 ALERT "
       "Breaking: the northern line runs again; all stations open from 6:15 until late.\n"},
  };
  Figures figures[3];
  for (int i = 0; i < 3; ++i) figures[i] = measure(program, sway, cases[i].command, with_strace);
  const Figures& ticker = figures[2];
  std::printf("Wayland output under headless sway 1920x1080, %.0f s each%s\n", kSeconds,
              with_strace ? "" : " (strace not installed: no system call counts)");
  for (int i = 0; i < 3; ++i) {
    const Figures& f = figures[i];
    std::printf("%-28s %8.2f wake-ups/s (%5.2f %% of the ticker's)", cases[i].label,
                f.switches_per_second,
                ticker.switches_per_second > 0
                    ? 100.0 * f.switches_per_second / ticker.switches_per_second
                    : 0.0);
    if (f.syscalls_per_second >= 0) std::printf(", %8.2f system calls/s", f.syscalls_per_second);
    std::printf(", program %5.2f %% of a core, sway %5.2f %%\n", f.cpu_share, f.sway_share);
  }
  const std::string err = drain(program.err);
  if (!err.empty()) std::printf("the program wrote on standard error:\n%s", err.c_str());
  stop_program(&program);

  const DisplayOutput* output = display_wayland();
  int32_t width = 0, height = 0;
  if (output->open(&width, &height)) {
    std::string frame_text(static_cast<size_t>(width) * height * 4, '\x40');
    const auto* frame = reinterpret_cast<const uint32_t*>(frame_text.data());
    display_present_whole(output, frame, width, height);
    constexpr int kReopens = 20;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReopens; ++i) {
      output->close();
      if (!output->open(&width, &height)) break;
      display_present_whole(output, frame, width, height);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        kReopens;
    std::printf("close, open and present a %dx%d frame: %.2f ms (%.2f frames of sway's 16.67 ms)\n",
                width, height, ms, ms / (1000.0 / 60.0));
    output->close();
  }
  stop_compositor(&sway);
  return 0;
}
