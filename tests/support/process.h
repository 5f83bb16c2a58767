// Test support shared by the test folders and the benches that start processes: child
// processes, the built program on pipes, waiting on a condition, and CPU time from /proc.
// No test framework here, so that benches and the X11 and Wayland helpers link it too.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <time.h>

#include <string>

// True when the program is found on PATH.
bool program_on_path(const char* program);

// Makes a fresh folder named `prefix`-XXXXXX under TMPDIR (else /tmp); its path, or "" when
// it cannot be made.
std::string make_temp_folder(const char* prefix);

// A child process, ended (TERM, then KILL after a grace time) and reaped by stop_child().
struct Child {
  pid_t pid = -1;
};
void stop_child(Child* child);
// Waits up to timeout_ms for the child to exit; its exit status, or -1 when it did not
// exit normally or in time.
int wait_child_exit(Child* child, int timeout_ms);

// Polls `condition` every 10 ms until it holds or timeout_ms of monotonic time pass.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (condition()) return true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed_ms =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (elapsed_ms > timeout_ms) return false;
    const timespec ten_ms{0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
  }
}

// Spawn attributes that give the child SIGPIPE's default action back: tests ignore SIGPIPE,
// and a program must get it back, so that a write to a vanished peer ends it here as it
// would in the field. The caller destroys them with posix_spawnattr_destroy.
void init_spawn_attributes(posix_spawnattr_t* attributes);

// The built program as a child, its three standard streams on pipes (ours: in, out, err).
struct Program {
  Child process;
  int in = -1;
  int out = -1;
  int err = -1;
};
// Starts the program at `path` with this process's environment and SIGPIPE at its default
// action (tests ignore SIGPIPE; the program must get it back, as in the field). False when
// it could not be started; the pipes are set up in either case and stop_program closes them.
bool start_program(const char* path, Program* program);
// Ends the program (stop_child) and closes the pipes.
void stop_program(Program* program);
// Writes all of `bytes` to the program's standard input in one write.
bool send(const Program& program, const std::string& bytes);
// Everything the stream holds now, without waiting for more.
std::string drain(int fd);
// Appends what the stream brings to *text until *text holds a whole line (a line feed) or
// timeout_ms pass; whether it does.
bool drain_until_line(int fd, std::string* text, int timeout_ms);

// CPU time (user and system) the process has used so far, in seconds, from
// /proc/PID/stat; -1 when it cannot be read.
double process_cpu_seconds(pid_t pid);

// Starts the program (start_program), sends it SIGTERM delay_micros after its first
// instruction ran (seen as SIGTERM blocked in /proc/PID/status: the program's first act),
// and waits for it to end: its exit status, or 128 + the signal that killed it, or -1 when
// it could not be started or did not end within 10 s.
int status_after_early_sigterm(const char* path, int delay_micros);

// Context switches (voluntary and involuntary) of the process so far, from /proc/PID/status;
// -1 when it cannot be read. A process asleep in one wait adds none.
long process_context_switches(pid_t pid);

// The local time now.
tm local_now();
