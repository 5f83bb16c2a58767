// CPU time the running program takes while idle, over 5 s each: with the surface off, and
// on without a ticker. Printed as a share of one core next to the wall time measured.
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

namespace {

double cpu_seconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 1 ? argv[1] : LANTERNBOARD_PATH;
  int in[2];
  if (pipe(in) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    freopen("/dev/null", "w", stdout);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(program, "lanternboard", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  auto measure = [&](const char* what, const char* command) {
    if (write(in[1], command, std::strlen(command)) < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let it take the command
    const double cpu0 = cpu_seconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu1 = cpu_seconds(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-36s cpu %.3f s over %.2f s wall = %.2f %% of a core\n", what, cpu1 - cpu0, wall,
                100.0 * (cpu1 - cpu0) / wall);
  };
  measure("off (after 80)", "80\n");
  measure("on, emergency box and clock", "0 1 0 5 1 1 1 ALERT\n");
  measure("on, ticker running", "1 0 1 5 0 0 0 2 0 35 Hello\n");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("exit status after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
