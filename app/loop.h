// The main loop's state and one pass of it, kept apart from reading, sleeping and the
// real platform so that tests can drive passes without sleeping or drawing real frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/command.h"
#include "app/ticker.h"

constexpr int32_t kDisplayOn = 81;
constexpr int32_t kDisplayOff = 80;
// The surface is closed and opened afresh after this many frames, or after as long as
// that many frames take at 60 Hz (about 23 hours 9 minutes), whichever comes first: a
// still picture draws no frames while it waits, so counting alone would never reopen it.
constexpr int32_t kFramesPerReopen = 5000000;
constexpr int64_t kReopenPeriodMicros = int64_t{kFramesPerReopen} * 1000000 / 60;

constexpr size_t kReadSize = 8192;  // bytes read at most in one pass

// Pauses, in microseconds. Every pause ends early when standard input has something to
// read, the output needs attention, or SIGTERM comes. A still picture waits until it can
// change: the clock's next minute when the clock is shown (kClockMarginMicros after it, so
// that the frame reads the new minute), otherwise only for the periodic reopen; while the
// surface is off the wait has no timeout at all (kPauseUntilInput).
constexpr int64_t kPauseTickerFrame = 5;
constexpr int64_t kPauseUntilInput = -1;
constexpr int64_t kPauseOff = kPauseUntilInput;
constexpr int64_t kClockMarginMicros = 1000;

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
  int64_t opened_micros;  // monotonic clock at the start or the last periodic reopen
  TickerState ticker;
};

// The clocks a pass reads, in microseconds: CLOCK_MONOTONIC and CLOCK_REALTIME.
int64_t loop_monotonic_micros();
int64_t loop_wall_micros();

// What a pass calls beneath it. The real program passes drawkit's init and finish and
// draw_frame; tests pass recorders.
struct LoopPlatform {
  void (*init)(int32_t* width, int32_t* height);
  void (*finish)();
  void (*frame)(LoopState* state);
  // Tests pass clocks of their own.
  int64_t (*monotonic_micros)() = loop_monotonic_micros;
  int64_t (*wall_micros)() = loop_wall_micros;
};

// Start-up steps 3 and 4: opens the surface and sets the initial state.
void loop_start(LoopState* state, const LoopPlatform& platform);

// One pass after the read: `chunk` holds the bytes read (length bytes, followed by a NUL
// at chunk[length]; length 0 when the read gave nothing). Takes the commands that came, in
// order (a line feed right after a command, with more bytes after it, starts the next
// one; see parse_input_ending), draws one frame while the surface is on, and returns the
// pause to make, in microseconds, or kPauseUntilInput.
int64_t loop_pass(LoopState* state, DisplayCommand* command, char* chunk, size_t length,
                  const LoopPlatform& platform);

// The output asked for a reopen (its size changed, or a better output may be there): while
// the surface is on, finish and init, and lay the picture out for the size init reports.
void loop_display_changed(LoopState* state, const LoopPlatform& platform);

// The surface is open at a new size already (the output followed its display in place):
// takes the size and lays the ticker out again, as loop_open_surface does.
void loop_surface_resized(LoopState* state, int32_t width, int32_t height);

// Opens the surface and, when its width differs from before, lays the ticker out again for
// it (a band as wide as the surface follows the surface; the text keeps its place).
void loop_open_surface(LoopState* state, const LoopPlatform& platform);

// Applies an accepted command (result 0) to the state.
void apply_command(LoopState* state, const DisplayCommand& command, const LoopPlatform& platform);

// The frame of the real program: Start, clear, ticker, emergency message, clock, End.
void draw_frame(LoopState* state);
