// Child processes and the built program on pipes: see process.h.
#include "tests/support/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Starts child processes with posix_spawn, exchanges bytes with them over pipes and reads their
// state from /proc. start_program fills a Program with the pid and this side's three pipe ends;
// send, drain and drain_until_line work on those ends until stop_program ends the child and closes
// them. A pid of -1 marks a child that never started or is already reaped, and the stopping
// functions rely on it so as not to signal a pid that is no longer theirs. Timed waits poll
// through eventually().
extern char** environ;

bool program_on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs(path);
  size_t start = 0;
  // The bound is inclusive so that a trailing colon ends the loop cleanly: for "/bin:" (size 5)
  // start goes 0, 5, 6. The entry at 5 is empty and, like every empty entry, skipped by the end >
  // start test below.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int wait_child_exit(Child* child, int timeout_ms) {
  if (child->pid <= 0) return -1;
  int status = 0;
  const bool exited =
      eventually([&] { return waitpid(child->pid, &status, WNOHANG) == child->pid; }, timeout_ms);
  // The pid is kept on a timeout, so the caller can still signal and reap the child.
  if (!exited) return -1;
  child->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_child(Child* child) {
  if (child->pid <= 0) return;
  kill(child->pid, SIGTERM);
  // -1 also comes back for a child that SIGTERM killed, but then the pid has been cleared. Without
  // the pid test, kill(-1, SIGKILL) would go to every process this user may signal.
  if (wait_child_exit(child, 3000) == -1 && child->pid > 0) {
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
  }
  child->pid = -1;
}

void init_spawn_attributes(posix_spawnattr_t* attributes) {
  posix_spawnattr_init(attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  // The signal set above has no effect unless this flag is set.
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF);
}

bool start_program(const char* path, Program* program) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Actions run in order, so the closes follow the dup2 calls. A child that kept in[1] would hold
  // its own input open and never see end of file.
  for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawnattr_t attributes;
  init_spawn_attributes(&attributes);
  char* argv[] = {const_cast<char*>("lanternboard"), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, path, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent held these write ends, out and err would never report a hang-up after the
  // child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  program->in = in[1];
  program->out = out[0];
  program->err = err[0];
  if (error != 0) return false;
  program->process.pid = pid;
  return true;
}

void stop_program(Program* program) {
  stop_child(&program->process);
  for (int* fd : {&program->in, &program->out, &program->err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool send(const Program& program, const std::string& bytes) {
  // A short write counts as failure; the bytes already written stay in the pipe.
  return write(program.in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  pollfd pfd{fd, POLLIN, 0};
  // The zero timeout makes poll return at once, and read is called only when POLLIN is set, so an
  // open but empty pipe does not block.
  while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool drain_until_line(int fd, std::string* text, int timeout_ms) {
  return eventually(
      [&] {
        *text += drain(fd);
        return text->find('\n') != std::string::npos;
      },
      timeout_ms);
}

double process_cpu_seconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // utime and stime are fields 14 and 15, after the command name in parentheses (which may
  // hold spaces, hence the last ')').
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long utime = 0, stime = 0;
  // p + 2 skips ") " to field 3; the eleven skipped conversions cover fields 3 to 13.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    return -1;
  }
  // Both counts are in clock ticks: at 100 ticks a second, 150 + 50 gives 2.0.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// Whether the process blocks SIGTERM now (its SigBlk mask in /proc/PID/status).
bool blocks_sigterm(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  unsigned long long mask = 0;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    found = std::sscanf(line, "SigBlk: %llx", &mask) == 1;
  }
  std::fclose(f);
  // Signal n is bit n - 1 of the mask, so SIGTERM (15) is 0x4000.
  return found && (mask & (1ull << (SIGTERM - 1))) != 0;
}

}  // namespace

int status_after_early_sigterm(const char* path, int delay_micros) {
  Program program;
  if (!start_program(path, &program)) {
    stop_program(&program);
    return -1;
  }
  // posix_spawn returns once the kernel has committed to the new image, but the kernel may
  // still be inside execve then; a signal in that moment takes its default action before
  // any instruction of the program runs, which no program can prevent. The delay counts
  // from the program's first instruction (which blocks SIGTERM), watched for here.
  for (int i = 0; i < 100000 && !blocks_sigterm(program.process.pid); ++i) {
  }
  // tv_nsec must stay below one second: 1500000 microseconds become 1 s and 500000000 ns.
  const timespec delay{delay_micros / 1000000, static_cast<long>(delay_micros % 1000000) * 1000};
  nanosleep(&delay, nullptr);
  kill(program.process.pid, SIGTERM);
  int status = 0;
  int result = -1;
  if (eventually([&] { return waitpid(program.process.pid, &status, WNOHANG) == program.process.pid; },
                 10000)) {
    // Already reaped, so stop_program must only close the pipes; after a timeout the pid remains
    // and it ends the child.
    program.process.pid = -1;
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  stop_program(&program);
  return result;
}

long process_context_switches(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  long total = 0;
  int found = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long n = 0;
    // sscanf matches from the start of the line, so the first pattern does not also count the
    // nonvoluntary line.
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
        std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
      total += n;
      ++found;
    }
  }
  std::fclose(f);
  return found == 2 ? total : -1;
}

tm local_now() {
  const time_t t = time(nullptr);
  tm now{};
  localtime_r(&t, &now);
  return now;
}

std::string make_temp_folder(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" +
                       prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so folder then holds the real name.
  if (mkdtemp(folder.data()) == nullptr) return "";
  return folder;
}
