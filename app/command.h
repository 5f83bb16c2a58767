// The command protocol: one chunk read from standard input is one command.
#pragma once

#include <cstdint>

constexpr int32_t kEmergencyTextSize = 6144;  // bytes, NUL included
constexpr int32_t kTickerTextSize = 22528;    // bytes, NUL included

// Result codes of parse_input.
constexpr int32_t kResultAccepted = 0;
constexpr int32_t kResultSurfaceOff = 80;
constexpr int32_t kResultSurfaceOn = 81;

struct DisplayCommand {
  int32_t emergency_hidden;  // 0: the emergency box is shown
  int32_t clock_position;    // 0 none, 1 top-right, 2 bottom-right
  int32_t ticker_enabled;    // 1: the ticker band is shown
  int32_t clock_format;      // 1: 12-hour, else 24-hour
  int32_t emergency_halign;  // 0 left, 2 right, else centre
  int32_t emergency_valign;  // 0 top, 2 bottom, else middle
  int32_t ticker_x;
  int32_t ticker_y;
  int32_t ticker_width;      // 0: the surface width
  int32_t ticker_speed;      // 1..3: 2, 4 or 8 pixels a frame
  int32_t ticker_direction;  // 0: right to left, else left to right
  int32_t ticker_size;       // point size
  char emergency_text[kEmergencyTextSize];  // UTF-8, NUL-terminated
  char ticker_text[kTickerTextSize];        // UTF-8, NUL-terminated
};

// Checks the NUL-terminated chunk and writes what it asks for into *command.
// Returns 0, 80, 81, or -2 .. -7 for a rejected command.
int32_t parse_input(char* chunk, DisplayCommand* command);

// parse_input that also says where the command ended, as an offset into the chunk (at most
// the chunk's length), so that the loop can take the bytes after it as a command of its own:
// - 80, 81, and an accepted command without texts: just after the last number's digits;
// - an accepted command with texts: just after its texts as their lengths give them (the
//   separator belongs to the command only when a ticker text follows it); with both
//   lengths 0, at the start of the text part;
// - a rejected command: at the first line feed from where the parse gave up, or at the
//   chunk's end. The parser cannot tell how long a faulty command was meant to be, so the
//   rest of its line goes with it and a command on the next line is not lost.
int32_t parse_input_ending(char* chunk, DisplayCommand* command, int32_t* end);

// The white space a number may begin with: space, tab, line feed, vertical tab, form feed,
// carriage return.
bool is_number_space(char c);

// Bytes taken by the first `count` characters of `text`, judged by lead bytes only.
// Stops at the terminating NUL: a character cut off by it is not counted.
int32_t u8_byte_len(const char* text, int32_t count);
