// lanternboard: reads commands from standard input and draws the overlays they ask for,
// until SIGTERM.
//
// SIGTERM is blocked everywhere except while the loop waits (its pauses, and the wait for
// input when standard input stays blocking), so the handler can only run there: never
// inside a drawing call, init or finish. It only records the signal; the loop then
// releases the surface once, if it is open, and exits with status 0.
//
// Every pause waits on standard input too, so a command takes effect as soon as it is
// written, not after the rest of a one-second pause; while the surface is off the wait
// has no time limit, and the program takes no CPU until input or SIGTERM comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/loop.h"
#include "drawkit/drawkit.h"

namespace {

volatile sig_atomic_t term_requested = 0;

// Fixed buffers for the whole run: one read buffer with room for the NUL after the
// largest read, and one command record.
char read_buffer[kReadSize + 1];
DisplayCommand command;
LoopState state;

bool make_stdin_nonblocking() {
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1) return false;
  return fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Standard input is watched until its end: once a read gives 0 bytes (end of input) or a
// lasting error, it would stay readable for good, and polling it would spin. After that
// the waits only wait for their time, or for SIGTERM.
bool input_open = true;

// Waits until standard input has something to read, `micros` microseconds have passed
// (kPauseUntilInput: no time limit), or SIGTERM arrives, whichever comes first. SIGTERM is
// unblocked only inside this wait.
void wait_for(int32_t micros, const sigset_t& wait_mask) {
  timespec ts{};
  const timespec* timeout = nullptr;
  if (micros >= 0) {
    ts = timespec{micros / 1000000, static_cast<long>(micros % 1000000) * 1000};
    timeout = &ts;
  }
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  ppoll(input_open ? &fd : nullptr, input_open ? 1 : 0, timeout, &wait_mask);
}

// After a read: notes an end of input or an error that would repeat on every read.
void note_read(ssize_t got, int error) {
  if (got == 0) input_open = false;
  if (got < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) input_open = false;
}

}  // namespace

extern "C" void handle_sigint(int) { term_requested = 1; }

int main() {
  struct sigaction action {};
  action.sa_handler = handle_sigint;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t term_only;
  sigset_t wait_mask;
  sigemptyset(&term_only);
  sigaddset(&term_only, SIGTERM);
  sigprocmask(SIG_BLOCK, &term_only, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);

  // The handler is in place before the start-up line goes out: a controlling application
  // may send SIGTERM as soon as it reads the line, and must still see exit status 0.
  std::fputs("Started the lanternboard process\n", stdout);
  std::fflush(stdout);

  const LoopPlatform platform{init, finish, draw_frame};
  loop_start(&state, platform);

  const bool nonblocking = make_stdin_nonblocking();
  if (!nonblocking) std::fputs("Failed to set stdin to non-blocking\n", stderr);

  while (!term_requested) {
    std::memset(read_buffer, 0, sizeof read_buffer);
    ssize_t got = 0;
    if (input_open) {
      // With blocking reads, the read itself must not be where the process waits: SIGTERM
      // is blocked there. The wait comes first, and the read then finds something.
      if (!nonblocking) wait_for(kPauseUntilInput, wait_mask);
      if (term_requested) break;
      got = read(STDIN_FILENO, read_buffer, kReadSize);
      note_read(got, errno);
    }
    const int32_t pause =
        loop_pass(&state, &command, read_buffer, got > 0 ? static_cast<size_t>(got) : 0, platform);
    if (term_requested) break;
    wait_for(pause, wait_mask);
  }
  if (state.display_state == kDisplayOn) finish();
  std::exit(0);
}
