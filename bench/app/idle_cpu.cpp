// CPU time the running program takes, over 5 s each, printed as a share of one core next
// to the wall time measured: headless with the surface off, with the emergency box and
// clock (still frames), and with all three overlays and an 80-character ticker running;
// then the ticker under a private Xvfb of 1920 x 1080, without and with a compositing
// manager, where the X server's CPU is measured beside the program's (every frame it is
// sent is work for the server too).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/process.h"  // process_cpu_seconds
#include "tests/x11/xserver.h"

namespace {

constexpr const char* kTicker =
    "0 2 1 5 2 0 24 80 0 0 0 2 0 30 ALERT "
    "Breaking: the northern line runs again; all stations open from 6:15 until late.";

struct Running {
  pid_t pid = -1;
  int input = -1;
};

// The program with its standard input on a pipe; DISPLAY as given (empty: unset).
Running start(const char* program, const std::string& display) {
  int in[2];
  if (pipe(in) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    unsetenv("WAYLAND_DISPLAY");
    if (display.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display.c_str(), 1);
    }
    execl(program, "lanternboard", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  return Running{pid, in[1]};
}

void stop(Running* r) {
  kill(r->pid, SIGTERM);
  int status = 0;
  waitpid(r->pid, &status, 0);
  close(r->input);
}

// Sends the command, lets it settle, then measures the program (and the server, if any).
void measure(const Running& r, const char* what, const char* command, pid_t server = -1) {
  if (write(r.input, command, std::strlen(command)) < 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu0 = process_cpu_seconds(r.pid);
  const double server0 = server > 0 ? process_cpu_seconds(server) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu1 = process_cpu_seconds(r.pid);
  const double server1 = server > 0 ? process_cpu_seconds(server) : 0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-44s program %5.2f %% of a core", what, 100.0 * (cpu1 - cpu0) / wall);
  if (server > 0) std::printf(", X server %5.2f %%", 100.0 * (server1 - server0) / wall);
  std::printf("  (over %.2f s)\n", wall);
  std::fflush(stdout);  // before the next fork, or the child would print it again
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 1 ? argv[1] : LANTERNBOARD_PATH;
  Running headless = start(program, "");
  measure(headless, "headless, off (after 80)", "80\n");
  measure(headless, "headless, emergency box and clock", "0 1 0 5 1 1 1 ALERT\n");
  measure(headless, "headless, all three, ticker running", kTicker);
  stop(&headless);

  if (!program_on_path("Xvfb")) {
    std::printf("Xvfb not installed: the X11 figures are skipped\n");
    return 0;
  }
  for (const bool composited : {false, true}) {
    XServer server;
    std::string why;
    if (!start_xvfb(&server, 1920, 1080, {}, &why)) {
      std::printf("X11 figures skipped: %s\n", why.c_str());
      return 0;
    }
    Child compositor;
    if (composited && (!program_on_path("xcompmgr") ||
                       !start_compositor(server.display, &compositor, &why))) {
      std::printf("overlay figures skipped: %s\n", program_on_path("xcompmgr") ? why.c_str()
                                                                           : "no xcompmgr");
      stop_xvfb(&server);
      break;
    }
    Running x11 = start(program, server.display);
    measure(x11, composited ? "Xvfb + xcompmgr (overlay), still frames" : "Xvfb (preview), still frames",
            "0 1 0 5 1 1 1 ALERT\n", server.process.pid);
    measure(x11, composited ? "Xvfb + xcompmgr (overlay), ticker running" : "Xvfb (preview), ticker running",
            kTicker, server.process.pid);
    stop(&x11);
    if (composited) stop_child(&compositor);
    stop_xvfb(&server);
  }
  return 0;
}
