// The main loop's passes: apply what a read brought, draw a frame while the surface is
// on, and say how long to pause. Reading and sleeping are main's; drawing is the
// platform's, so that a test can run millions of passes without either.
#include "app/loop.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace {

bool something_to_show(const LoopState& state) {
  return state.emergency_hidden == 0 || state.clock_position != 0 || state.ticker_enabled == 1;
}

int64_t clock_micros(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

constexpr int64_t kMinuteMicros = 60 * int64_t{1000000};

// How long a pass may wait before its picture could change (no ticker is running): until
// the wall clock's next minute when the clock is shown, and no longer than the periodic
// reopen in any case.
int64_t still_pause(const LoopState& state, const LoopPlatform& platform) {
  int64_t pause = kPauseUntilInput;
  if (state.clock_position != 0) {
    const int64_t wall = platform.wall_micros();
    const int64_t into_minute = ((wall % kMinuteMicros) + kMinuteMicros) % kMinuteMicros;
    pause = kMinuteMicros - into_minute + kClockMarginMicros;
  }
  const int64_t reopen_in = state.opened_micros + kReopenPeriodMicros - platform.monotonic_micros();
  const int64_t until_reopen = reopen_in > 0 ? reopen_in : 0;
  if (pause < 0 || until_reopen < pause) pause = until_reopen;
  return pause;
}

}  // namespace

int64_t loop_monotonic_micros() { return clock_micros(CLOCK_MONOTONIC); }
int64_t loop_wall_micros() { return clock_micros(CLOCK_REALTIME); }

void loop_open_surface(LoopState* state, const LoopPlatform& platform) {
  const int32_t width = state->screen_width;
  platform.init(&state->screen_width, &state->screen_height);
  if (state->screen_width != width) ticker_follow_surface(&state->ticker, state->screen_width);
}

void loop_surface_resized(LoopState* state, int32_t width, int32_t height) {
  if (state->display_state != kDisplayOn) return;
  const int32_t before = state->screen_width;
  state->screen_width = width;
  state->screen_height = height;
  if (width != before) ticker_follow_surface(&state->ticker, width);
}

void loop_display_changed(LoopState* state, const LoopPlatform& platform) {
  if (state->display_state != kDisplayOn) return;
  platform.finish();
  loop_open_surface(state, platform);
}

void loop_start(LoopState* state, const LoopPlatform& platform) {
  *state = LoopState{};
  platform.init(&state->screen_width, &state->screen_height);
  state->opened_micros = platform.monotonic_micros();
  state->display_state = kDisplayOn;
  state->emergency_hidden = 1;
  state->ticker_enabled = 0;
  state->clock_position = 0;
  state->clock_format = 0;
  state->frame_count = 0;
}

void apply_command(LoopState* state, const DisplayCommand& command, const LoopPlatform& platform) {
  state->emergency_hidden = command.emergency_hidden;
  if (state->emergency_hidden == 0) {
    state->emergency_halign = command.emergency_halign;
    state->emergency_valign = command.emergency_valign;
    state->emergency_text = command.emergency_text;
  }
  const int32_t position = command.clock_position;
  state->clock_position = position == 1 || position == 2 ? position : 0;
  if (state->clock_position != 0) state->clock_format = command.clock_format;
  state->ticker_enabled = command.ticker_enabled;
  // The ticker is taken before the surface opens: it measures with the typeface tables
  // alone, and band_width comes from the width of the surface as it is now.
  if (state->ticker_enabled == 1) ticker_take_command(&state->ticker, command, state->screen_width);

  if (something_to_show(*state)) {
    if (state->display_state == kDisplayOff) loop_open_surface(state, platform);
    state->display_state = kDisplayOn;
  } else {
    if (state->display_state == kDisplayOn) platform.finish();
    state->display_state = kDisplayOff;
  }
}

namespace {

// A remainder made only of the white space a number may begin with (a blank line after the
// last command, the line feed of a CR LF pair) holds no command to answer.
bool only_white_space(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!is_number_space(bytes[i])) return false;
  }
  return true;
}

// One command of a read: parses it, reports a rejection, and applies the rest. `length` is
// the command's bytes up to the end of the read; returns where the next command of the
// read begins, or `length` when none follows.
size_t take_command(LoopState* state, DisplayCommand* command, char* chunk, size_t length,
                    const LoopPlatform& platform) {
  // The parser leaves the chunk as it came, so the bytes after this command are still
  // there to be taken next, and a rejected command is echoed from the chunk itself.
  int32_t end = 0;
  const int32_t result = parse_input_ending(chunk, command, &end);
  // A line feed right after the command (or a CR LF pair, as a controller on another
  // system ends its lines) ends it: the bytes after it are the next command, unless they
  // are only white space, and this command's echo ends with its line feed, as if it had
  // come alone.
  size_t next = length;
  size_t echo = length;
  auto line_end = static_cast<size_t>(end);
  if (line_end + 1 < length && chunk[line_end] == '\r' && chunk[line_end + 1] == '\n') ++line_end;
  if (line_end < length && chunk[line_end] == '\n') {
    echo = line_end + 1;
    if (!only_white_space(chunk + echo, length - echo)) next = echo;
  }
  if (result < 0) {
    std::fprintf(stderr, "Failed to parse input: %d\n", result);
    std::fprintf(stderr, "Input was: %.*s\n", static_cast<int>(echo), chunk);
  } else if (result == kResultSurfaceOn) {
    if (state->display_state == kDisplayOff) loop_open_surface(state, platform);
    state->display_state = kDisplayOn;
  } else if (result == kResultSurfaceOff) {
    if (state->display_state == kDisplayOn) platform.finish();
    state->display_state = kDisplayOff;
  } else {
    apply_command(state, *command, platform);
  }
  return next;
}

}  // namespace

int64_t loop_pass(LoopState* state, DisplayCommand* command, char* chunk, size_t length,
                  const LoopPlatform& platform) {
  // The chunk is a string: it ends at its first NUL or after the last byte read. Each
  // command in it is taken in order, and then one frame shows the outcome of them all, as
  // the frame of a pass shows the command it read.
  if (length > 0) {
    const size_t limit = length < kReadSize ? length : kReadSize;
    const void* nul = std::memchr(chunk, '\0', limit);
    const size_t bytes = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - chunk) : limit;
    size_t at = 0;
    do {
      at += take_command(state, command, chunk + at, bytes - at, platform);
    } while (at < bytes);
  }

  if (state->display_state != kDisplayOn) return kPauseOff;

  platform.frame(state);
  // The pause follows the frame; the count and the periodic reopening come before it
  // here, since main makes the pause after the pass returns. Nothing can tell the two
  // orders apart: no frame is drawn in between.
  const int64_t now = platform.monotonic_micros();
  if (++state->frame_count >= kFramesPerReopen || now - state->opened_micros >= kReopenPeriodMicros) {
    state->frame_count = 0;
    state->opened_micros = now;
    platform.finish();
    loop_open_surface(state, platform);
  }
  return state->ticker_enabled == 1 ? kPauseTickerFrame : still_pause(*state, platform);
}
