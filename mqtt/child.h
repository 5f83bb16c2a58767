// lanternboard as the bridge's child: started on pipes, written one command at a time, its
// standard error read line by line, ended with SIGTERM.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ChildProcess {
  pid_t pid = -1;
  int in = -1;   // we write its standard input (non-blocking)
  int out = -1;  // we read its standard output (non-blocking)
  int err = -1;  // we read its standard error (non-blocking)
  std::string out_partial;
  std::string err_partial;
};

// Starts `program` with this process's environment. The child gets SIGTERM when this
// process dies, however it dies, so a killed bridge leaves no screen owner behind.
// False (and *error says why) when it cannot be started.
bool child_start(const std::string& program, ChildProcess* child, std::string* error);

// Writes `line` and a line feed as one write, once the child has read everything written
// before (so that each command reaches it in a read of its own). Waits at most timeout_ms.
// False (and *error says why) when the child is gone or does not read.
bool child_write(ChildProcess* child, const std::string& line, int timeout_ms, std::string* error);

// Appends the whole lines the stream has now to *lines (without their line feeds), keeping
// a partial one in *partial. False once the stream has ended.
bool child_read_lines(int fd, std::string* partial, std::vector<std::string>* lines);

// Whether the child has exited; reaps it and describes how in *how.
bool child_exited(ChildProcess* child, std::string* how);

// Closes our ends of the pipes (after the child exited).
void child_close(ChildProcess* child);

// SIGTERM, a grace time, then SIGKILL; reaps and closes.
void child_stop(ChildProcess* child);
