// The main loop's passes: apply what a read brought, draw a frame while the surface is
// on, and say how long to pause. Reading and sleeping are main's; drawing is the
// platform's, so that a test can run millions of passes without either.
#include "app/loop.h"

#include <cstdio>
#include <cstring>

namespace {

bool something_to_show(const LoopState& state) {
  return state.emergency_hidden == 0 || state.clock_position != 0 || state.ticker_enabled == 1;
}

}  // namespace

void loop_start(LoopState* state, const LoopPlatform& platform) {
  *state = LoopState{};
  platform.init(&state->screen_width, &state->screen_height);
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
    if (state->display_state == kDisplayOff) platform.init(&state->screen_width, &state->screen_height);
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
    if (state->display_state == kDisplayOff) platform.init(&state->screen_width, &state->screen_height);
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

int32_t loop_pass(LoopState* state, DisplayCommand* command, char* chunk, size_t length,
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
  const int32_t pause = state->ticker_enabled == 1 ? kPauseTickerFrame : kPauseStillFrame;
  if (++state->frame_count >= kFramesPerReopen) {
    state->frame_count = 0;
    platform.finish();
    platform.init(&state->screen_width, &state->screen_height);
  }
  return pause;
}
