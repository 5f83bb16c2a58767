// Ticker motion: the scroll state set by a ticker command and moved in every frame.
#pragma once

#include <cstdint>

struct DisplayCommand;

// The three steps, in pixels a frame, for ticker_speed 1, 2 and 3.
constexpr uint8_t scroll_steps[3] = {2, 4, 8};

struct TickerState {
  int32_t ticker_x;
  int32_t ticker_y;
  int32_t band_width;
  int32_t ticker_direction;
  int32_t ticker_size;
  const char* ticker_text;  // the loop's DisplayCommand::ticker_text
  int32_t ticker_text_width;
  int32_t scroll_step;
  int32_t scroll_start;
  int32_t scroll_position;
  int32_t band_follows_surface;  // 1 when the command's ticker_width was 0
};

// Takes an accepted command whose ticker is on; restarts the motion at scroll_start.
void ticker_take_command(TickerState* ticker, const DisplayCommand& command, int32_t screen_width);
// The surface now has this width: a band that follows the surface takes it, and its
// start point moves with the band's right end; the text stays where it is, but no further
// along than the new start point.
void ticker_follow_surface(TickerState* ticker, int32_t screen_width);
// Moves the text one step (or restarts it) and draws the band with showRollingText.
void ticker_frame_step(TickerState* ticker);
// The move alone, without drawing.
void ticker_move(TickerState* ticker);
