// The main loop's state and one pass of it, kept apart from reading, sleeping and the
// real platform so that tests can drive passes without sleeping or drawing real frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/command.h"
#include "app/ticker.h"

constexpr int32_t kDisplayOn = 81;
constexpr int32_t kDisplayOff = 80;
constexpr int32_t kFramesPerReopen = 5000000;

constexpr size_t kReadSize = 8192;  // bytes read at most in one pass

// Pauses, in microseconds. Every pause ends early when standard input has something to
// read (or SIGTERM comes); while the surface is off there is nothing to draw, so the wait
// has no timeout at all (kPauseUntilInput).
constexpr int32_t kPauseTickerFrame = 5;
constexpr int32_t kPauseStillFrame = 1000000;
constexpr int32_t kPauseUntilInput = -1;
constexpr int32_t kPauseOff = kPauseUntilInput;

struct LoopState {
  int32_t display_state;
  int32_t screen_width;
  int32_t screen_height;
  int32_t emergency_hidden;
  int32_t emergency_halign;
  int32_t emergency_valign;
  const char* emergency_text;  // the command's emergency_text
  int32_t clock_position;
  int32_t clock_format;
  int32_t ticker_enabled;
  int32_t frame_count;
  TickerState ticker;
};

// What a pass calls beneath it. The real program passes drawkit's init and finish and
// draw_frame; tests pass recorders.
struct LoopPlatform {
  void (*init)(int32_t* width, int32_t* height);
  void (*finish)();
  void (*frame)(LoopState* state);
};

// Start-up steps 3 and 4: opens the surface and sets the initial state.
void loop_start(LoopState* state, const LoopPlatform& platform);

// One pass after the read: `chunk` holds the bytes read (length bytes, followed by a NUL
// at chunk[length]; length 0 when the read gave nothing). Takes the commands that came, in
// order (a line feed right after a command, with more bytes after it, starts the next
// one; see parse_input_ending), draws one frame while the surface is on, and returns the
// pause to make, in microseconds, or kPauseUntilInput.
int32_t loop_pass(LoopState* state, DisplayCommand* command, char* chunk, size_t length,
                  const LoopPlatform& platform);

// Applies an accepted command (result 0) to the state.
void apply_command(LoopState* state, const DisplayCommand& command, const LoopPlatform& platform);

// The frame of the real program: Start, clear, ticker, emergency message, clock, End.
void draw_frame(LoopState* state);
