// Ticker motion: taking a ticker command sets the scroll up; each frame moves the text
// one step (or restarts it) and draws the band.
//
// The positions are int32, as the loop stores them, but a command may carry ticker_x and
// ticker_width near the ends of int32 and a point size that makes the text billions of
// pixels wide. Every sum is therefore formed in 64 bits and saturated to int32 where it
// is stored. Saturation keeps each run finite: a right-to-left run stops at INT32_MIN,
// which is below -ticker_text_width for any stored width; a left-to-right run stops at
// INT32_MAX, which is at or above band_width - 19 for any band_width.
#include "app/ticker.h"


#include "app/command.h"
#include "app/layout.h"
#include "app/overlays.h"
#include "drawkit/drawkit.h"

namespace {

void set_scroll_start(TickerState* ticker) {
  if (ticker->ticker_direction == 0) {
    ticker->scroll_start = saturate_i32(int64_t{ticker->ticker_x} + ticker->band_width - 20);
  } else {
    ticker->scroll_start = saturate_i32(int64_t{ticker->ticker_x} - ticker->ticker_text_width);
  }
}

}  // namespace

void ticker_take_command(TickerState* ticker, const DisplayCommand& command, int32_t screen_width) {
  ticker->ticker_x = command.ticker_x;
  ticker->ticker_y = command.ticker_y;
  ticker->band_width = command.ticker_width;
  ticker->ticker_direction = command.ticker_direction;
  ticker->ticker_size = command.ticker_size;
  ticker->ticker_text = command.ticker_text;
  // Measured once per command, never per frame; it needs only the typeface tables, so it
  // works while the surface is off.
  ticker->ticker_text_width =
      truncate_i32(TextWidth(command.ticker_text, SansTypeface, command.ticker_size));
  // The parser refuses speeds outside 1..3; the clamp only guarantees that no value can
  // index past the table.
  int32_t speed = command.ticker_speed;
  if (speed < 1) speed = 1;
  if (speed > 3) speed = 3;
  ticker->scroll_step = scroll_steps[speed - 1];
  // The surface width of this moment; a reopen at another size lays it out again.
  ticker->band_follows_surface = ticker->band_width == 0 ? 1 : 0;
  if (ticker->band_width == 0) ticker->band_width = screen_width;
  set_scroll_start(ticker);
  ticker->scroll_position = ticker->scroll_start;
}

void ticker_follow_surface(TickerState* ticker, int32_t screen_width) {
  if (ticker->band_follows_surface != 1) return;
  ticker->band_width = screen_width;
  set_scroll_start(ticker);
  // Right to left, text past the narrower band's new start comes in from that start
  // rather than crossing empty band first.
  if (ticker->ticker_direction == 0 && ticker->scroll_position > ticker->scroll_start) {
    ticker->scroll_position = ticker->scroll_start;
  }
}

void ticker_move(TickerState* ticker) {
  // The turning points are surface x coordinates without ticker_x in them.
  const int64_t position = ticker->scroll_position;
  if (ticker->ticker_direction == 0) {
    if (position < -int64_t{ticker->ticker_text_width}) {
      ticker->scroll_position = ticker->scroll_start;
    } else {
      ticker->scroll_position = saturate_i32(position - ticker->scroll_step);
    }
  } else {
    if (position < int64_t{ticker->band_width} - 19) {
      ticker->scroll_position = saturate_i32(position + ticker->scroll_step);
    } else {
      ticker->scroll_position = ticker->scroll_start;
    }
  }
}

void ticker_frame_step(TickerState* ticker) {
  ticker_move(ticker);
  showRollingText(ticker->ticker_x, ticker->ticker_y, ticker->band_width, ticker->ticker_size,
                  ticker->scroll_position, ticker->ticker_text);
}
