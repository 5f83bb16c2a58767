// End to end on the built program: what a controlling application sees on its pipes, and
// how the process ends. Runs headless (DISPLAY and WAYLAND_DISPLAY unset).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tests/support/process.h"  // process_cpu_seconds

namespace {

using Clock = std::chrono::steady_clock;

// The program as a child process, with its three standard streams on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // we write its standard input
  int out = -1;  // we read its standard output
  int err = -1;  // we read its standard error
  std::string out_text;
  std::string err_text;

  Child() {
    int pin[2], pout[2], perr[2];
    if (pipe(pin) != 0 || pipe(pout) != 0 || pipe(perr) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(pin[0], 0);
      dup2(pout[1], 1);
      dup2(perr[1], 2);
      for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      execl(LANTERNBOARD_PATH, "lanternboard", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err}) {
      if (fd >= 0) close(fd);
    }
  }

  void send(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(in, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void close_input() {
    close(in);
    in = -1;
  }

  // Collects output until `done` holds or the time runs out.
  template <typename Done>
  bool collect_until(Done done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      poll(fds, 2, 20);
      char buf[65536];
      ssize_t n;
      while ((n = read(out, buf, sizeof buf)) > 0) out_text.append(buf, static_cast<size_t>(n));
      while ((n = read(err, buf, sizeof buf)) > 0) err_text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool wait_for_stderr(const std::string& text, double seconds) {
    return collect_until([&] { return err_text.find(text) != std::string::npos; }, seconds);
  }
  bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

  // Sends SIGTERM and returns the exit status, or -1 if it did not exit normally in time.
  int terminate(double seconds = 5) {
    kill(pid, SIGTERM);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (Clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      collect_until([] { return false; }, 0.02);
    }
    return -1;
  }
  // CPU time the process has used so far, in seconds (user and system, from /proc).
  double cpu_seconds() const { return process_cpu_seconds(pid); }
  // Bytes written to its standard input that it has not read yet.
  int unread_input() const {
    int n = 0;
    ioctl(in, FIONREAD, &n);
    return n;
  }
};

TEST(Process, WritesTheStartUpLineAndStopsWithStatusZeroOnSigterm) {
  Child child;
  ASSERT_TRUE(child.collect_until([&] { return child.out_text.size() >= 33; }, 5));
  EXPECT_EQ(child.out_text, "Started the lanternboard process\n");
  EXPECT_EQ(child.terminate(), 0);
  EXPECT_EQ(child.err_text, "");
}

// A controller that stops the program at once (a context manager left right away, a
// supervisor restarting quickly) may send SIGTERM at any moment from the start: every such
// run still ends with status 0. (The delay counts from the program's first instruction;
// see status_after_early_sigterm for the moment inside execve before it.)
TEST(Process, ASigtermAtAnyMomentFromTheStartEndsWithStatusZero) {
  // Under qemu-user (a cross build's tests) the emulator starts first and keeps the
  // kernel's signal mask to itself, so the program's first instruction cannot be seen
  // blocking SIGTERM and an early SIGTERM meets the emulator; native builds run this.
  if (LB_EMULATED) GTEST_SKIP() << "the program runs under qemu-user here";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  signal(SIGPIPE, SIG_IGN);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_micros(0, 20000);
  int failures = 0;
  std::string statuses;
  for (int i = 0; i < 200; ++i) {
    const int delay = delay_micros(random);
    const int status = status_after_early_sigterm(LANTERNBOARD_PATH, delay);
    if (status != 0) {
      ++failures;
      statuses += ' ';
      statuses += std::to_string(status) + " after " + std::to_string(delay) + " us;";
    }
  }
  EXPECT_EQ(failures, 0) << "status:" << statuses;
}

// The command starts the program proper with SIGTERM already blocked, so the dynamic
// loader's milliseconds before the program's main are covered too: a copy of the command
// beside a stand-in for the program proper that reports the mask it was started with.
TEST(Process, TheProgramProperStartsWithSigtermBlocked) {
  const std::string root = make_temp_folder("lb-launcher");
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(std::system(("mkdir -p " + root + "/bin " + root + "/libexec/lanternboard && cp " +
                         LANTERNBOARD_PATH + " " + root + "/bin/lanternboard")
                            .c_str()),
            0);
  const std::string stand_in = root + "/libexec/lanternboard/lanternboard-program";
  FILE* script = std::fopen(stand_in.c_str(), "w");
  ASSERT_NE(script, nullptr);
  std::fputs("#!/bin/sh\nexec grep '^SigBlk' /proc/self/status\n", script);
  std::fclose(script);
  chmod(stand_in.c_str(), 0755);
  FILE* out = popen((root + "/bin/lanternboard").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  pclose(out);
  std::system(("rm -rf " + root).c_str());
  ASSERT_TRUE(read) << "the stand-in was not started";
  unsigned long long mask = 0;
  ASSERT_EQ(std::sscanf(line, "SigBlk: %llx", &mask), 1) << line;
  EXPECT_NE(mask & (1ull << (SIGTERM - 1)), 0u) << line;
}

// A still picture without the clock costs no wake-ups: the program sleeps in its one wait.
TEST(Process, AStillPictureCostsNoWakeUps) {
  Child child;
  child.send("0 0 0 5 1 1 ALERT\n");
  ASSERT_TRUE(child.collect_until([&] { return child.unread_input() == 0; }, 5));
  const timespec settle{0, 300 * 1000 * 1000};
  nanosleep(&settle, nullptr);
  const long before = process_context_switches(child.pid);
  const timespec two_seconds{2, 0};
  nanosleep(&two_seconds, nullptr);
  const long after = process_context_switches(child.pid);
  ASSERT_GE(before, 0);
  EXPECT_EQ(after - before, 0) << "a still picture woke the program up";
  EXPECT_EQ(child.terminate(), 0);
}

TEST(Process, StopsWithStatusZeroOnSigtermWhileOff) {
  Child child;
  child.send("80\n");
  // Each read is one command, so the next one waits until 80 has been read; it is
  // answered in the pass that reads it, after which the surface is off.
  ASSERT_TRUE(child.collect_until([&] { return child.unread_input() == 0; }, 5));
  child.send("7\n");
  ASSERT_TRUE(child.wait_for_stderr("Input was: 7\n", 5));
  EXPECT_EQ(child.terminate(), 0);
}

TEST(Process, ReportsARejectedCommandWithItsTwoLines) {
  Child child;
  child.send("1 7 0\n");
  ASSERT_TRUE(child.wait_for_stderr("\n\n", 5)) << child.err_text;
  EXPECT_EQ(child.err_text, "Failed to parse input: -3\nInput was: 1 7 0\n\n");
  EXPECT_EQ(child.terminate(), 0);
}

TEST(Process, KeepsRunningAtTheEndOfInput) {
  Child child;
  child.send("1 1 0 1\n");
  child.close_input();
  child.collect_until([] { return false; }, 1.5);
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.terminate(), 0);
}

TEST(Process, SurvivesABurstOfRandomBytesAndStillAnswers) {
  Child child;
  child.send("80\n");  // off: reads every 10 ms, so the burst is taken quickly
  std::mt19937 rng(20261218);
  std::string burst(24 * 1024, '\0');
  for (char& c : burst) c = static_cast<char>(rng());
  child.send(burst);
  // Wait until every byte of the burst has been read, so the next read is ours alone.
  ASSERT_TRUE(child.collect_until([&] { return child.unread_input() == 0; }, 20));
  child.collect_until([] { return false; }, 1.2);
  EXPECT_TRUE(child.running());
  const size_t before = child.err_text.size();
  child.send("5 marker\n");
  ASSERT_TRUE(child.wait_for_stderr("Input was: 5 marker\n", 5));
  EXPECT_NE(child.err_text.find("Failed to parse input: -2\nInput was: 5 marker\n\n", before),
            std::string::npos);
  EXPECT_EQ(child.terminate(), 0);
}

TEST(Process, ACommandTakesEffectAtOnceWhileTheClockIsShown) {
  Child child;
  ASSERT_TRUE(child.collect_until([&] { return child.out_text.size() >= 33; }, 5));
  child.send("1 1 0 1\n");
  // Once the clock command is read, its frame is drawn and a one-second pause begins; the
  // next command must not wait for the rest of it.
  ASSERT_TRUE(child.collect_until([&] { return child.unread_input() == 0; }, 5));
  child.collect_until([] { return false; }, 0.05);
  const auto sent = Clock::now();
  child.send("7 0 0\n");
  ASSERT_TRUE(child.wait_for_stderr("Input was: 7 0 0\n", 5));
  const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_LT(seconds, 0.5) << "the command waited out the pause";
  EXPECT_EQ(child.terminate(), 0);
}

TEST(Process, NoCommandIsLostWhenSeveralArriveTogether) {
  // As in one write, and as a controller writes them a little apart.
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "apart" : "one write");
    Child child;
    if (apart) {
      child.send("80\n");
      child.collect_until([] { return false; }, 0.3);
      child.send("7 0 0\n");
      child.send("1 3 0\n");
    } else {
      child.send("80\n7 0 0\n1 3 0\n");
    }
    ASSERT_TRUE(child.wait_for_stderr("Input was: 1 3 0\n", 5)) << child.err_text;
    EXPECT_EQ(child.err_text,
              "Failed to parse input: -2\nInput was: 7 0 0\n\n"
              "Failed to parse input: -3\nInput was: 1 3 0\n\n");
    EXPECT_EQ(child.terminate(), 0);
  }
}

TEST(Process, IsIdleAtTheEndOfInput) {
  // End of input leaves standard input readable for good: polling it must not spin.
  for (const char* last : {"1 1 0 1\n", "80\n"}) {
    SCOPED_TRACE(last);
    Child child;
    child.send(last);
    child.close_input();
    child.collect_until([] { return false; }, 0.3);
    const double before = child.cpu_seconds();
    child.collect_until([] { return false; }, 1.0);
    const double used = child.cpu_seconds() - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(used, 0.1) << "CPU seconds in one second of idling";
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.terminate(), 0);
  }
}

}  // namespace
