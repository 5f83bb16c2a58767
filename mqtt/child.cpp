// lanternboard as the bridge's child: see child.h.
#include "mqtt/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool child_start(const std::string& program, ChildProcess* child, std::string* error) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: the parent has other threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the parent died before the line above
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close_range(3, ~0U, 0);  // the broker's socket and the rest are not lanternboard's
    char* argv[] = {const_cast<char*>("lanternboard"), nullptr};
    execve(program.c_str(), argv, environ);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    *error = std::string("cannot fork: ") + std::strerror(errno);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return false;
  }
  child->pid = pid;
  child->in = in[1];
  child->out = out[0];
  child->err = err[0];
  child->out_partial.clear();
  child->err_partial.clear();
  for (const int fd : {child->in, child->out, child->err}) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return true;
}

bool child_write(ChildProcess* child, const std::string& line, int timeout_ms, std::string* error) {
  if (child->in < 0) {
    *error = "lanternboard is not running";
    return false;
  }
  const std::string bytes = line + "\n";
  const int64_t deadline = now_ms() + timeout_ms;
  // lanternboard takes each read as it comes; a command that shared a read with the end of
  // the one before it could be cut at the read's 8192 bytes. Waiting until the pipe is
  // empty gives each command a read of its own (a write that fits the pipe is not split).
  for (;;) {
    int queued = 0;
    if (ioctl(child->in, FIONREAD, &queued) != 0 || queued == 0) break;
    if (now_ms() >= deadline) {
      *error = "lanternboard has not read the command before (" + std::to_string(queued) +
               " bytes waiting)";
      return false;
    }
    const timespec two_ms{0, 2 * 1000 * 1000};
    nanosleep(&two_ms, nullptr);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(child->in, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int left = static_cast<int>(deadline - now_ms());
      if (left <= 0) {
        *error = "lanternboard's input is full";
        return false;
      }
      pollfd p{child->in, POLLOUT, 0};
      poll(&p, 1, left);
      continue;
    }
    *error = std::string("cannot write to lanternboard: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool child_read_lines(int fd, std::string* partial, std::vector<std::string>* lines) {
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    partial->append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf = partial->find('\n'); lf != std::string::npos; lf = partial->find('\n', start)) {
      lines->push_back(partial->substr(start, lf - start));
      start = lf + 1;
    }
    partial->erase(0, start);
    // A child that writes endlessly without a line feed must not grow our memory.
    if (partial->size() > 65536) {
      lines->push_back(*partial);
      partial->clear();
    }
  }
}

bool child_exited(ChildProcess* child, std::string* how) {
  if (child->pid <= 0) return false;
  int status = 0;
  if (waitpid(child->pid, &status, WNOHANG) != child->pid) return false;
  child->pid = -1;
  if (WIFEXITED(status)) {
    *how = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    *how = std::string("was ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  } else {
    *how = "stopped";
  }
  return true;
}

void child_close(ChildProcess* child) {
  for (int* fd : {&child->in, &child->out, &child->err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void child_stop(ChildProcess* child) {
  if (child->pid > 0) {
    kill(child->pid, SIGTERM);
    const int64_t deadline = now_ms() + 3000;
    std::string how;
    while (!child_exited(child, &how) && now_ms() < deadline) {
      const timespec ten_ms{0, 10 * 1000 * 1000};
      nanosleep(&ten_ms, nullptr);
    }
    if (child->pid > 0) {
      kill(child->pid, SIGKILL);
      waitpid(child->pid, nullptr, 0);
      child->pid = -1;
    }
  }
  child_close(child);
}
