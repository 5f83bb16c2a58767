// lanternboard: reads commands from standard input and draws the overlays they ask for,
// until SIGTERM.
//
// SIGTERM is blocked from main's first statement and everywhere except while the loop
// waits, so the handler can only run there: never inside a drawing call, init or finish,
// and a SIGTERM that comes while the surface is still being opened waits for the first
// wait instead of killing the process half-way. The handler only records the signal; the
// loop then releases the surface once, if it is open, and exits with status 0.
//
// There is one wait for everything: standard input, the descriptors the open output needs
// watched (its connection, the announcers of a better display), and a timeout that is the
// sooner of the loop's pause and the output's own deadline. After every wait the output's
// upkeep runs (drawkit_service), and a change of size or output reopens the surface. So a
// command takes effect as soon as it is written, a display that goes or comes is noticed
// as it happens, and a still picture takes no CPU until one of them, its clock's next
// minute or SIGTERM comes.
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

// Waits until standard input has something to read, a watch of the output fires,
// `micros` microseconds or the output's own deadline have passed (kPauseUntilInput and -1:
// no time limit), or SIGTERM arrives, whichever comes first. SIGTERM is unblocked only
// inside this wait. Returns whether standard input has something to read.
bool wait_for(int64_t micros, const sigset_t& wait_mask) {
  pollfd fds[1 + kDrawkitMaxWatches];
  int32_t n = 0;
  if (input_open) fds[n++] = pollfd{STDIN_FILENO, POLLIN, 0};
  n += drawkit_watches(fds + n, kDrawkitMaxWatches);
  const int32_t output_millis = drawkit_wait_millis();
  if (output_millis >= 0 && (micros < 0 || int64_t{output_millis} * 1000 < micros)) {
    micros = int64_t{output_millis} * 1000;
  }
  timespec ts{};
  const timespec* timeout = nullptr;
  if (micros >= 0) {
    ts = timespec{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    timeout = &ts;
  }
  const int ready = ppoll(n > 0 ? fds : nullptr, static_cast<nfds_t>(n), timeout, &wait_mask);
  return ready > 0 && input_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// After a read: notes an end of input or an error that would repeat on every read.
void note_read(ssize_t got, int error) {
  if (got == 0) input_open = false;
  if (got < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) input_open = false;
}

}  // namespace

extern "C" void handle_sigint(int) { term_requested = 1; }

int main() {
  sigset_t term_only;
  sigset_t wait_mask;
  sigemptyset(&term_only);
  sigaddset(&term_only, SIGTERM);
  sigprocmask(SIG_BLOCK, &term_only, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = handle_sigint;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);

  // The handler is in place before the start-up line goes out: a controlling application
  // may send SIGTERM as soon as it reads the line, and must still see exit status 0.
  std::fputs("Started the lanternboard process\n", stdout);
  std::fflush(stdout);

  const LoopPlatform platform{init, finish, draw_frame};
  loop_start(&state, platform);

  const bool nonblocking = make_stdin_nonblocking();
  if (!nonblocking) std::fputs("Failed to set stdin to non-blocking\n", stderr);

  bool input_ready = false;
  while (!term_requested) {
    std::memset(read_buffer, 0, sizeof read_buffer);
    ssize_t got = 0;
    // With blocking reads, the read itself must not be where the process waits: SIGTERM
    // is blocked there. Such a read happens only after the wait said input is there.
    if (input_open && (nonblocking || input_ready)) {
      got = read(STDIN_FILENO, read_buffer, kReadSize);
      note_read(got, errno);
    }
    const int64_t pause =
        loop_pass(&state, &command, read_buffer, got > 0 ? static_cast<size_t>(got) : 0, platform);
    if (term_requested) break;
    input_ready = wait_for(pause, wait_mask);
    if (term_requested) break;
    int32_t width = 0;
    int32_t height = 0;
    const DrawkitChange change = drawkit_service(&width, &height);
    if (change == kDrawkitReopen) loop_display_changed(&state, platform);
    if (change == kDrawkitResized) loop_surface_resized(&state, width, height);
  }
  if (state.display_state == kDisplayOn) finish();
  std::exit(0);
}
