// Ticker motion: where a command starts the text, how it moves and wraps frame by frame,
// and how the main loop's passes keep or restart it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/command.h"
#include "app/loop.h"
#include "app/ticker.h"
#include "drawkit/drawkit.h"
#include "tests/overlays/recording_kit.h"

namespace {

// A text that measures 500 pixels (truncated) at kText500Size points, for the cycles of
// the worked example.
constexpr const char* kText500 = "Scrolling news ticker!";
constexpr int32_t kText500Size = 35;

DisplayCommand command;

DisplayCommand* ticker_command(const char* text, int32_t x, int32_t width, int32_t speed,
                               int32_t direction, int32_t size) {
  command = DisplayCommand{};
  command.emergency_hidden = 1;
  command.ticker_enabled = 1;
  command.ticker_x = x;
  command.ticker_width = width;
  command.ticker_speed = speed;
  command.ticker_direction = direction;
  command.ticker_size = size;
  std::snprintf(command.ticker_text, sizeof command.ticker_text, "%s", text);
  return &command;
}

// Positions shown by the next `frames` frames.
std::vector<int32_t> run(TickerState* ticker, int32_t frames) {
  std::vector<int32_t> shown;
  for (int32_t i = 0; i < frames; ++i) {
    ticker_move(ticker);
    shown.push_back(ticker->scroll_position);
  }
  return shown;
}

TEST(TickerMotion, WorkedExampleCyclesBothWays) {
  typefaces_bind_metrics();
  ASSERT_EQ(static_cast<int32_t>(TextWidth(kText500, SansTypeface, kText500Size)), 500);
  struct Case {
    int32_t direction;
    int32_t start, first, last_two[2];
  } const cases[] = {
      // Right to left: 1896, 1892, ... -500, -504, then 1900, then 1896 again.
      {0, 1900, 1896, {-500, -504}},
      // Left to right: -496, -492, ... 1900, 1904, then -500, then -496 again.
      {1, -500, -496, {1900, 1904}},
      {7, -500, -496, {1900, 1904}},  // any direction but 0 is left to right
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    TickerState ticker{};
    ticker_take_command(&ticker, *ticker_command(kText500, 0, 0, 2, c.direction, kText500Size),
                        1920);
    EXPECT_EQ(ticker.band_width, 1920);
    EXPECT_EQ(ticker.scroll_step, 4);
    EXPECT_EQ(ticker.scroll_start, c.start);
    EXPECT_EQ(ticker.scroll_position, c.start);

    const std::vector<int32_t> shown = run(&ticker, 3 * 602);
    EXPECT_EQ(shown[0], c.first);
    EXPECT_EQ(shown[599], c.last_two[0]);
    EXPECT_EQ(shown[600], c.last_two[1]);
    EXPECT_EQ(shown[601], c.start);  // the restart frame shows scroll_start itself
    for (size_t i = 0; i + 602 < shown.size(); ++i) ASSERT_EQ(shown[i], shown[i + 602]) << i;
    // Every frame but the restart is one step from the one before.
    for (size_t i = 1; i < 601; ++i) ASSERT_EQ(shown[i] - shown[i - 1], c.direction == 0 ? -4 : 4);
  }
}

TEST(TickerMotion, TurningPointsIgnoreTickerX) {
  typefaces_bind_metrics();
  TickerState ticker{};
  // Band from x = 300, 1000 wide, right to left at 8 a frame: starts at 300 + 1000 - 20
  // and runs down until below -500, not below 300 - 500.
  ticker_take_command(&ticker, *ticker_command(kText500, 300, 1000, 3, 0, kText500Size), 1920);
  EXPECT_EQ(ticker.scroll_start, 1280);
  std::vector<int32_t> shown = run(&ticker, 300);
  const auto restart = std::find(shown.begin(), shown.end(), 1280) - shown.begin();
  ASSERT_LT(restart, 300);
  EXPECT_LT(shown[restart - 1], -500);
  EXPECT_GE(shown[restart - 2], -500);

  // Left to right: starts at 300 - 500, restarts once at or past band_width - 19 = 981.
  ticker_take_command(&ticker, *ticker_command(kText500, 300, 1000, 1, 1, kText500Size), 1920);
  EXPECT_EQ(ticker.scroll_start, -200);
  shown = run(&ticker, 700);
  const auto wrap = std::find(shown.begin(), shown.end(), -200) - shown.begin();
  ASSERT_LT(wrap, 700);
  EXPECT_EQ(shown[wrap - 1], 982);  // -200 + 2k first reaching >= 981
}

TEST(TickerMotion, EmptyTextRunsDownBelowZeroThenRestarts) {
  typefaces_bind_metrics();
  TickerState ticker{};
  ticker_take_command(&ticker, *ticker_command("", 0, 100, 2, 0, 35), 1920);
  EXPECT_EQ(ticker.ticker_text_width, 0);
  EXPECT_EQ(ticker.scroll_start, 80);
  const std::vector<int32_t> shown = run(&ticker, 23);
  EXPECT_EQ(shown[19], 0);
  EXPECT_EQ(shown[20], -4);
  EXPECT_EQ(shown[21], 80);
  EXPECT_EQ(shown[22], 76);
}

TEST(TickerMotion, SpeedsGiveTheirSteps) {
  typefaces_bind_metrics();
  // 1..3 are the parser's range; values outside it are clamped so that no value can read
  // past the table.
  const int32_t steps[][2] = {{1, 2}, {2, 4}, {3, 8}, {0, 2}, {-5, 2}, {4, 8}, {INT32_MAX, 8}};
  for (const auto& s : steps) {
    TickerState ticker{};
    ticker_take_command(&ticker, *ticker_command("a", 0, 0, s[0], 0, 35), 800);
    EXPECT_EQ(ticker.scroll_step, s[1]) << "speed " << s[0];
  }
}

// Values a command can carry: positions and widths up to +-2147483646, point sizes that
// make the text wider than int32. Nothing overflows (the asan build runs this under
// UBSan); stored values saturate, and every run still turns.
TEST(TickerMotion, ExtremeValuesSaturateAndStillTurn) {
  typefaces_bind_metrics();
  struct Case {
    const char* name;
    int32_t x, width, direction, size;
    int32_t start;
  } const cases[] = {
      {"right edge beyond int32", 2147483646, 2147483646, 0, 35, INT32_MAX},
      {"left of int32 by the text width", -2147483646, 100, 1, 2147483646, INT32_MIN},
      {"negative band", -2147483646, -2147483646, 0, 35, INT32_MIN},
      {"negative size, huge negative width", 2147483646, 10, 1, -2147483646, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickerState ticker{};
    ticker_take_command(&ticker, *ticker_command("Hello world", c.x, c.width, 3, c.direction, c.size),
                        1920);
    EXPECT_EQ(ticker.scroll_start, c.start);
  }

  // A run that reaches the end of int32 stops there and turns on the next frame.
  TickerState ticker{};
  ticker_take_command(&ticker, *ticker_command("Hello world", 0, 800, 3, 0, 35), 800);
  ticker.scroll_position = INT32_MIN + 3;
  ticker.ticker_text_width = INT32_MAX;
  EXPECT_EQ(run(&ticker, 2), (std::vector<int32_t>{INT32_MIN, ticker.scroll_start}));

  ticker_take_command(&ticker, *ticker_command("Hello world", 0, 2147483646, 3, 1, 35), 800);
  // The last move before the turning point band_width - 19 = 2147483627.
  ticker.scroll_position = 2147483626;
  EXPECT_EQ(run(&ticker, 2), (std::vector<int32_t>{2147483634, ticker.scroll_start}));
}

TEST(TickerMotion, TextWiderThanInt32Saturates) {
  typefaces_bind_metrics();
  // 22527 bytes at a huge point size measures far beyond int32 (or infinity).
  static DisplayCommand huge;
  huge = DisplayCommand{};
  huge.ticker_enabled = 1;
  huge.ticker_speed = 1;
  huge.ticker_direction = 1;
  std::memset(huge.ticker_text, 'W', kTickerTextSize - 1);
  for (int32_t size : {2147483646, -2147483646}) {
    SCOPED_TRACE(size);
    huge.ticker_size = size;
    TickerState ticker{};
    ticker_take_command(&ticker, huge, 1920);
    EXPECT_EQ(ticker.ticker_text_width, size > 0 ? INT32_MAX : INT32_MIN);
    EXPECT_EQ(ticker.scroll_start, size > 0 ? -INT32_MAX : INT32_MAX);
  }
}

// --- through the main loop's passes, with the recording kit as the drawing platform

int32_t init_width = 1920;
int32_t init_height = 1080;
void fake_init(int32_t* width, int32_t* height) {
  *width = init_width;
  *height = init_height;
}
void fake_finish() {}
const LoopPlatform kPlatform{fake_init, fake_finish, draw_frame};

LoopState state;
DisplayCommand loop_command;
char chunk[kReadSize + 1];

void pass(const char* line) {
  const size_t length = std::strlen(line);
  std::memcpy(chunk, line, length + 1);
  loop_pass(&state, &loop_command, chunk, length, kPlatform);
}

// The x at which the last frame drew the ticker text.
double drawn_text_x() {
  for (int32_t i = kit_call_count() - 1; i >= 0; --i) {
    if (kit_call(i).op == KitOp::Text) return kit_call(i).args[0];
  }
  ADD_FAILURE() << "no Text call in\n" << kit_calls_string();
  return 0;
}

class TickerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_reset();
    init_width = 1920;
    init_height = 1080;
    loop_command = DisplayCommand{};
    loop_start(&state, kPlatform);
  }
};

TEST_F(TickerLoopTest, FirstFrameIsOneStepFromScrollStart) {
  kit_reset();
  pass("1 0 1 5 0 0 0 2 0 35 Hello\n");
  // scroll_start 1900, one step of 4, drawn at position + 20.
  EXPECT_EQ(drawn_text_x(), 1916.0);
  kit_reset();
  pass("");
  EXPECT_EQ(drawn_text_x(), 1912.0);
}

TEST_F(TickerLoopTest, FirstFrameAfterACommandInTheOffStateToo) {
  pass("80\n");
  ASSERT_EQ(state.display_state, kDisplayOff);
  kit_reset();
  pass("1 0 1 5 0 0 0 3 1 35 Hello\n");
  ASSERT_EQ(state.display_state, kDisplayOn);
  EXPECT_EQ(drawn_text_x(), state.ticker.scroll_start + 8 + 20.0);
}

TEST_F(TickerLoopTest, RepeatedCommandRestartsRejectedOneDoesNot) {
  pass("1 0 1 5 0 0 0 2 0 35 Hello\n");
  for (int i = 0; i < 9; ++i) pass("");
  EXPECT_EQ(state.ticker.scroll_position, 1860);
  pass("1 0 1 5 0 0 0 9999999999 0 35 Hello\n");  // -6: rejected
  EXPECT_EQ(state.ticker.scroll_position, 1856);
  pass("1 0 1 5 0 0 0 2 0 35 Hello\n");  // the same command again: from the start
  EXPECT_EQ(state.ticker.scroll_position, 1896);
}

// The surface opening again at another size lays the band out again, as if the command
// had come at that size: a band of width 0 takes the new width, and text right of the
// narrower band's start comes in from there.
TEST_F(TickerLoopTest, BandWidthFromTheSurfaceFollowsAReopenAtAnotherSize) {
  pass("1 0 1 5 0 0 0 2 0 35 Hello\n");
  EXPECT_EQ(state.ticker.band_width, 1920);
  pass("80\n");
  init_width = 800;
  init_height = 480;
  kit_reset();
  pass("81\n");
  EXPECT_EQ(state.screen_width, 800);
  EXPECT_EQ(state.ticker.band_width, 800);
  EXPECT_EQ(state.ticker.scroll_start, 780);
  EXPECT_EQ(state.ticker.scroll_position, 776);  // from the new start, one frame on
  EXPECT_EQ(kit_call_string(3), "Rect(0, 0, 800, 99)");
}

}  // namespace
