// The main loop's display states and transitions, driven pass by pass through a
// recording platform: no sleeping and no real frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/loop.h"
#include "drawkit/drawkit.h"

namespace {

std::string calls;  // what the platform was asked to do, in order
int32_t reported_width = 800;
// The pass's clocks, in microseconds: monotonic from the loop's start, and a wall clock
// 56.5 s into a minute.
int64_t monotonic_now = 0;
int64_t wall_now = 0;
constexpr int64_t kWallStart = (int64_t{1767225600} + 12 * 3600 + 34 * 60 + 56) * 1000000 + 500000;
int64_t fake_monotonic() { return monotonic_now; }
int64_t fake_wall() { return wall_now; }

void record_init(int32_t* width, int32_t* height) {
  calls += "init ";
  *width = reported_width;
  *height = 480;
}
void record_finish() { calls += "finish "; }
void record_frame(LoopState* state) {
  calls += "frame ";
  if (state->ticker_enabled == 1) ticker_move(&state->ticker);
}
const LoopPlatform kPlatform{record_init, record_finish, record_frame, fake_monotonic, fake_wall};
// The pause of a still picture without the clock at the loop's start: until the periodic
// reopen, since nothing else can change it.
constexpr int64_t kStill = kReopenPeriodMicros;
// With the clock shown, 56.5 s into the minute: until just after the next minute.
constexpr int64_t kUntilMinute = 3500000 + kClockMarginMicros;

struct Loop {
  LoopState state{};
  DisplayCommand command{};
  char chunk[kReadSize + 1]{};

  Loop() {
    typefaces_bind_metrics();
    calls.clear();
    reported_width = 800;
    monotonic_now = 0;
    wall_now = kWallStart;
    loop_start(&state, kPlatform);
  }
  // One pass, with `input` as what the read returned (empty: nothing came).
  int64_t pass(const std::string& input = "") {
    std::memset(chunk, 0, sizeof chunk);
    std::memcpy(chunk, input.data(), input.size());
    return loop_pass(&state, &command, chunk, input.size(), kPlatform);
  }
};

TEST(Loop, StartsOnWithNothingShown) {
  Loop loop;
  EXPECT_EQ(calls, "init ");
  EXPECT_EQ(loop.state.display_state, kDisplayOn);
  EXPECT_EQ(loop.state.screen_width, 800);
  EXPECT_EQ(loop.state.screen_height, 480);
  EXPECT_EQ(loop.state.emergency_hidden, 1);
  EXPECT_EQ(loop.state.clock_position, 0);
  EXPECT_EQ(loop.state.ticker_enabled, 0);
  EXPECT_EQ(loop.state.frame_count, 0);
  // Before any command: one empty frame, then nothing until the periodic reopen.
  EXPECT_EQ(loop.pass(), kStill);
  EXPECT_EQ(calls, "init frame ");
}

TEST(Loop, Transitions) {
  const std::string show_clock = "1 1 0 1\n";
  const std::string show_ticker = "1 0 1 5 0 0 0 2 0 35 Hello\n";
  const std::string nothing = "1 0 0\n";
  const std::string rejected = "7 0 0\n";
  struct Row {
    const char* what;
    std::vector<std::string> inputs;  // one per pass, after start-up
    const char* calls;                // including start-up's init
    int32_t state;
    int64_t last_pause;
  } const rows[] = {
      {"no input: a frame, then a wait", {""}, "init frame ", kDisplayOn, kStill},
      {"on, 81: nothing but the frame", {"81\n"}, "init frame ", kDisplayOn, kStill},
      {"on, 80: finish, no frame", {"80\n"}, "init finish ", kDisplayOff, kPauseOff},
      {"off, 80: nothing", {"80\n", "80\n"}, "init finish ", kDisplayOff, kPauseOff},
      {"off, 81: init and frame", {"80\n", "81\n"}, "init finish init frame ", kDisplayOn, kStill},
      {"81 opens even with nothing to show", {nothing, "81\n"}, "init finish init frame ", kDisplayOn, kStill},
      {"on, the clock: wait for its next minute", {show_clock}, "init frame ", kDisplayOn, kUntilMinute},
      {"on, nothing to show: finish", {nothing}, "init finish ", kDisplayOff, kPauseOff},
      {"off, nothing to show: nothing", {"80\n", nothing}, "init finish ", kDisplayOff, kPauseOff},
      {"off, something to show: init in the same pass", {"80\n", show_clock}, "init finish init frame ", kDisplayOn, kUntilMinute},
      {"ticker frames pause 5 microseconds", {show_ticker}, "init frame ", kDisplayOn, kPauseTickerFrame},
      {"rejected while on: unchanged", {rejected}, "init frame ", kDisplayOn, kStill},
      {"rejected while off: unchanged", {"80\n", rejected}, "init finish ", kDisplayOff, kPauseOff},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Loop loop;
    testing::internal::CaptureStderr();
    int64_t pause = 0;
    for (const std::string& input : row.inputs) pause = loop.pass(input);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(loop.state.display_state, row.state);
    EXPECT_EQ(pause, row.last_pause);
  }
}

TEST(Loop, RejectedCommandWritesTwoLinesWithTheChunkAsRead) {
  struct {
    std::string input;
    std::string message;
  } const rows[] = {
      {"7 0 0\n", "Failed to parse input: -2\nInput was: 7 0 0\n\n"},
      {"1 5 0", "Failed to parse input: -3\nInput was: 1 5 0\n"},
      {std::string("9\0abc", 5), "Failed to parse input: -2\nInput was: 9\n"},
      {std::string(1, '\0'), "Failed to parse input: -5\nInput was: \n"},
      {"0 0 0 5 1 1 Hi\n",
       "Remaining data: 3, emergency message len: 5, ticker len: 0\n"
       "Failed to parse input: -7\nInput was: 0 0 0 5 1 1 Hi\n\n"},
  };
  for (const auto& row : rows) {
    Loop loop;
    testing::internal::CaptureStderr();
    loop.pass(row.input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
  }
}

TEST(Loop, AFullReadIsEchoedWhole) {
  Loop loop;
  const std::string input = "5" + std::string(kReadSize - 1, 'x');
  testing::internal::CaptureStderr();
  loop.pass(input);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to parse input: -2\nInput was: " + input + "\n");
}

TEST(Loop, AcceptedCommandTakesItsSettings) {
  Loop loop;
  loop.pass("0 2 1 5 2 0 24 11 0 0 0 2 0 30 ALERT Hello world\n");
  const LoopState& s = loop.state;
  EXPECT_EQ(s.emergency_hidden, 0);
  EXPECT_EQ(s.emergency_halign, 2);
  EXPECT_EQ(s.emergency_valign, 0);
  EXPECT_STREQ(s.emergency_text, "ALERT");
  EXPECT_EQ(s.emergency_text, loop.command.emergency_text);  // drawn where the parser stored it
  EXPECT_EQ(s.clock_position, 2);
  EXPECT_EQ(s.clock_format, 24);
  EXPECT_EQ(s.ticker_enabled, 1);
  EXPECT_EQ(s.ticker.band_width, 800);  // 0 stands for the surface width
  EXPECT_EQ(s.ticker.ticker_text, loop.command.ticker_text);

  // A command that leaves an overlay off keeps that overlay's settings.
  loop.pass("1 1 0 1\n");
  EXPECT_EQ(s.emergency_hidden, 1);
  EXPECT_EQ(s.emergency_halign, 2);
  EXPECT_EQ(s.clock_position, 1);
  EXPECT_EQ(s.clock_format, 1);
  EXPECT_EQ(s.ticker_enabled, 0);
}

TEST(Loop, OffAndOnBringBackTheLastPictureWithTheTickerWhereItStopped) {
  Loop loop;
  loop.pass("0 0 1 2 1 1 5 0 0 0 2 0 35 Hi Hello\n");
  for (int i = 0; i < 10; ++i) loop.pass();
  const int32_t position = loop.state.ticker.scroll_position;
  loop.pass("80\n");
  for (int i = 0; i < 5; ++i) loop.pass();
  EXPECT_EQ(loop.state.ticker.scroll_position, position);  // no frames while off
  loop.pass("81\n");
  EXPECT_EQ(loop.state.ticker.scroll_position, position - 4);  // one step on, not restarted
  EXPECT_EQ(loop.state.emergency_hidden, 0);
  EXPECT_STREQ(loop.state.emergency_text, "Hi");
  EXPECT_EQ(loop.state.ticker_enabled, 1);
}

TEST(Loop, RejectedCommandLeavesTheTickerRunning) {
  Loop loop;
  loop.pass("1 0 1 5 0 0 0 1 0 35 Hello\n");
  loop.pass();
  const TickerState before = loop.state.ticker;
  testing::internal::CaptureStderr();
  loop.pass("1 0 1 5 0 0 0 9 0 35 Hello\n");  // speed 9: refused
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(loop.state.ticker.scroll_position, before.scroll_position - before.scroll_step);
  EXPECT_EQ(loop.state.ticker.scroll_start, before.scroll_start);
  EXPECT_EQ(loop.state.ticker_enabled, 1);
}

TEST(Loop, EveryCommandOfOneReadIsTakenInOrderBeforeOneFrame) {
  struct Row {
    const char* what;
    std::string input;  // one read
    const char* calls;  // including start-up's init
    int32_t state;
    int32_t clock_position;
    std::string message;
  } const rows[] = {
      {"nothing to show, then a rejection", "1 0 0\n7 0 0\n", "init finish ", kDisplayOff, 0,
       "Failed to parse input: -2\nInput was: 7 0 0\n\n"},
      {"a message, then a rejection", "0 0 0 2 1 1 Hi\n7 0 0\n", "init frame ", kDisplayOn, 0,
       "Failed to parse input: -2\nInput was: 7 0 0\n\n"},
      {"a clock, then a rejection", "1 2 0 1\n7 0 0\n", "init frame ", kDisplayOn, 2,
       "Failed to parse input: -2\nInput was: 7 0 0\n\n"},
      {"off, then two rejections, each echoed alone", "80\n7 0 0\n1 3 0\n", "init finish ",
       kDisplayOff, 0,
       "Failed to parse input: -2\nInput was: 7 0 0\n\n"
       "Failed to parse input: -3\nInput was: 1 3 0\n\n"},
      {"off and on: one frame, after both", "80\n81\n", "init finish init frame ", kDisplayOn, 0, ""},
      {"a clock replaced by the next command", "1 1 0 1\n1 2 0 0\n", "init frame ", kDisplayOn, 2, ""},
      {"after a command, bytes not starting with a line feed are ignored", "1 1 0 1 9 9\n7 0 0\n",
       "init frame ", kDisplayOn, 1, ""},
      {"a line feed with nothing after it ends the read", "1 1 0 1\n", "init frame ", kDisplayOn, 1, ""},
      {"a blank line after the last command is ignored", "1 1 0 1\n\n", "init frame ",
       kDisplayOn, 1, ""},
      {"a remainder of only white space is ignored", "1 1 0 1\n \t\r\n\v\f \n", "init frame ",
       kDisplayOn, 1, ""},
      {"CR LF ends a command as LF does", "1 1 0 1\r\n1 2 0 0\r\n", "init frame ", kDisplayOn, 2,
       ""},
      {"CR LF after 80 and 81", "80\r\n81\r\n", "init finish init frame ", kDisplayOn, 0, ""},
      {"CR LF after a text", "0 0 0 2 1 1 Hi\r\n1 2 0 0\r\n", "init frame ", kDisplayOn, 2, ""},
      {"a CR alone does not end a command", "1 1 0 1\r1 2 0 0\n", "init frame ", kDisplayOn, 1, ""},
      {"a blank line between two commands", "1 1 0 1\n\n1 2 0 0\n", "init frame ", kDisplayOn, 2,
       ""},
      {"a rejection's echo ends with its line feed, not the blank line after it", "7 0 0\n\n",
       "init frame ", kDisplayOn, 0, "Failed to parse input: -2\nInput was: 7 0 0\n\n"},
      {"a rejection's echo keeps its CR", "7 0 0\r\n1 2 0 0\r\n", "init frame ", kDisplayOn, 2,
       "Failed to parse input: -2\nInput was: 7 0 0\r\n\n"},
      {"a read of only a line feed is answered", "\n", "init frame ", kDisplayOn, 0,
       "Failed to parse input: -5\nInput was: \n\n"},
      {"a read of only CR LF is answered", "\r\n", "init frame ", kDisplayOn, 0,
       "Failed to parse input: -5\nInput was: \r\n\n"},
      // Where a command ends, as README tells controllers.
      {"a line feed after the message text, with a ticker length of 0, starts the next command",
       "0 0 1 2 1 1 0 0 0 0 2 0 30 Hi\n1 2 0 0\n", "init frame ", kDisplayOn, 2, ""},
      {"a line feed after the message text, with a ticker length below 0, starts the next command",
       "0 0 1 2 1 1 -3 0 0 0 2 0 30 Hi\n1 2 0 0\n", "init frame ", kDisplayOn, 2, ""},
      {"with a ticker text, a line feed after the message text is its separator",
       "0 1 1 2 1 1 1 4 0 0 0 2 0 30 Hi\n1 2 0 0\n", "init frame ", kDisplayOn, 1, ""},
      {"a sign with no digits ends the number just after the sign", "1 1 0 +\n1 2 0 0\n",
       "init frame ", kDisplayOn, 2, ""},
      {"a NUL ends the read", std::string("80\n\0" "81\n", 6), "init finish ", kDisplayOff, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Loop loop;
    testing::internal::CaptureStderr();
    loop.pass(row.input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(loop.state.display_state, row.state);
    EXPECT_EQ(loop.state.clock_position, row.clock_position);
  }
}

// The texts end where their lengths say, so the CR of a CR LF pair stays out of them, and
// a line feed that ends the command after the message text leaves the ticker text as the
// last command with one gave it.
TEST(Loop, TextsOfCommandsSplitAtTheirLineEnds) {
  Loop loop;
  loop.pass("1 0 1 3 0 0 0 2 0 30 Old\r\n0 0 1 2 1 1 0 0 0 0 2 0 30 Hi\r\n");
  EXPECT_STREQ(loop.command.emergency_text, "Hi");
  EXPECT_STREQ(loop.command.ticker_text, "Old");
  EXPECT_EQ(loop.state.ticker_enabled, 1);
}

TEST(Loop, ATickerCommandFollowedByAnotherInOneReadMovesOneStep) {
  Loop loop;
  loop.pass("1 1 0 1\n1 0 1 5 0 0 0 2 0 35 Hello\n");
  EXPECT_EQ(calls, "init frame ");
  EXPECT_EQ(loop.state.ticker_enabled, 1);
  EXPECT_EQ(loop.state.clock_position, 0);
  EXPECT_EQ(loop.state.ticker.scroll_position, loop.state.ticker.scroll_start - 4);
  EXPECT_STREQ(loop.state.ticker.ticker_text, "Hello");
}

TEST(Loop, ReopensAfterEveryFiveMillionFrames) {
  Loop loop;
  loop.state.frame_count = kFramesPerReopen - 2;
  loop.pass();
  EXPECT_EQ(calls, "init frame ");
  EXPECT_EQ(loop.state.frame_count, kFramesPerReopen - 1);
  reported_width = 640;  // every init reports the size anew
  loop.pass();
  EXPECT_EQ(calls, "init frame frame finish init ");
  EXPECT_EQ(loop.state.frame_count, 0);
  EXPECT_EQ(loop.state.display_state, kDisplayOn);
  EXPECT_EQ(loop.state.screen_width, 640);

  // Results 80 and 81 do not reset the count, and passes while off do not count.
  loop.state.frame_count = 1000;
  loop.pass("80\n");
  loop.pass();
  loop.pass("81\n");
  EXPECT_EQ(loop.state.frame_count, 1001);
}

// A still picture waits until it can change: the clock's next minute (a little after it,
// so that the frame reads the new minute), and never past the periodic reopen.
TEST(Loop, AStillPictureWaitsUntilItCanChange) {
  const std::string clock = "1 1 0 1\n";
  const std::string message = "0 0 0 2 1 1 Hi\n";
  struct Row {
    const char* what;
    std::string command;
    int64_t wall_into_minute;  // microseconds past the wall clock's minute
    int64_t monotonic;         // since the loop's start
    int64_t pause;
  } const rows[] = {
      {"message alone: only the reopen", message, 0, 0, kReopenPeriodMicros},
      {"message, later in the run", message, 0, 1000000, kReopenPeriodMicros - 1000000},
      {"clock at the minute's start", clock, 0, 0, 60000000 + kClockMarginMicros},
      {"clock just before the minute", clock, 59999900, 0, 100 + kClockMarginMicros},
      {"clock, reopen sooner than the minute", clock, 0, kReopenPeriodMicros - 5, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Loop loop;
    wall_now = 1767225600LL * 1000000 + row.wall_into_minute;
    monotonic_now = row.monotonic;
    EXPECT_EQ(loop.pass(row.command), row.pause);
  }
}

// The reopen's intent (a fresh surface now and then) holds for a still picture, which draws
// no frames while it waits: after the period of five million frames at 60 Hz it reopens
// whatever the count, and the count starts again.
TEST(Loop, ReopensAfterFiveMillionFramesWorthOfTimeToo) {
  Loop loop;
  loop.pass("0 0 0 2 1 1 Hi\n");
  monotonic_now = kReopenPeriodMicros - 1;
  loop.pass();
  EXPECT_EQ(calls, "init frame frame ");
  monotonic_now = kReopenPeriodMicros;
  EXPECT_EQ(loop.pass(), kReopenPeriodMicros);  // the next period starts at the reopen
  EXPECT_EQ(calls, "init frame frame frame finish init ");
  EXPECT_EQ(loop.state.frame_count, 0);
  EXPECT_EQ(loop.state.opened_micros, kReopenPeriodMicros);
}

// A reopen asked for by the output (the display changed size, or a better one came), a
// size the output followed in place, and every other open lay the picture out for the new
// size: a ticker band of width 0
// takes the new surface width and its start follows its right end, while the text keeps its
// place (here the band grows, so the text stays where it was); a band of a given width
// keeps it. While off, the output's reopen does nothing.
TEST(Loop, TheLayoutFollowsTheSurfaceSizeAtEveryOpen) {
  struct Row {
    const char* what;
    std::string command;
    std::vector<std::string> then;  // inputs after the command; "reopen" for the output's
    const char* calls;              // after the command's pass
    int32_t band_width;
    int32_t scroll_start;
  } const rows[] = {
      {"output's reopen, band from the surface", "1 0 1 5 0 0 0 2 0 35 Hello\n", {"reopen"},
       "finish init ", 1024, 1024 - 20},
      {"80 and 81, band from the surface", "1 0 1 5 0 0 0 2 0 35 Hello\n", {"80\n", "81\n"},
       "finish init frame ", 1024, 1024 - 20},
      {"output's reopen, band of its own width", "1 0 1 5 0 0 300 2 0 35 Hello\n", {"reopen"},
       "finish init ", 300, 300 - 20},
      {"output's reopen while off: nothing", "1 0 1 5 0 0 0 2 0 35 Hello\n", {"80\n", "reopen"},
       "finish ", 800, 800 - 20},
      {"resized in place, band from the surface", "1 0 1 5 0 0 0 2 0 35 Hello\n", {"resized"},
       "", 1024, 1024 - 20},
      {"resized in place while off: nothing", "1 0 1 5 0 0 0 2 0 35 Hello\n", {"80\n", "resized"},
       "finish ", 800, 800 - 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Loop loop;
    loop.pass(row.command);
    const int32_t position = loop.state.ticker.scroll_position;
    calls.clear();
    reported_width = 1024;
    for (const std::string& input : row.then) {
      if (input == "reopen") {
        loop_display_changed(&loop.state, kPlatform);
      } else if (input == "resized") {
        loop_surface_resized(&loop.state, 1024, 600);
      } else {
        loop.pass(input);
      }
    }
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(loop.state.ticker.band_width, row.band_width);
    EXPECT_EQ(loop.state.ticker.scroll_start, row.scroll_start);
    if (row.then.back() == "reopen" || row.then.back() == "resized") {
      EXPECT_EQ(loop.state.ticker.scroll_position, position);
    }
  }
}

}  // namespace
