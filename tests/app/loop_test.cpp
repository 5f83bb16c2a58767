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
const LoopPlatform kPlatform{record_init, record_finish, record_frame};

struct Loop {
  LoopState state{};
  DisplayCommand command{};
  char chunk[kReadSize + 1]{};

  Loop() {
    typefaces_bind_metrics();
    calls.clear();
    reported_width = 800;
    loop_start(&state, kPlatform);
  }
  // One pass, with `input` as what the read returned (empty: nothing came).
  int32_t pass(const std::string& input = "") {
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
  // Before any command: one empty frame a second.
  EXPECT_EQ(loop.pass(), kPauseStillFrame);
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
    int32_t last_pause;
  } const rows[] = {
      {"no input: a frame a second", {""}, "init frame ", kDisplayOn, kPauseStillFrame},
      {"on, 81: nothing but the frame", {"81\n"}, "init frame ", kDisplayOn, kPauseStillFrame},
      {"on, 80: finish, no frame", {"80\n"}, "init finish ", kDisplayOff, kPauseOff},
      {"off, 80: nothing", {"80\n", "80\n"}, "init finish ", kDisplayOff, kPauseOff},
      {"off, 81: init and frame", {"80\n", "81\n"}, "init finish init frame ", kDisplayOn, kPauseStillFrame},
      {"81 opens even with nothing to show", {nothing, "81\n"}, "init finish init frame ", kDisplayOn, kPauseStillFrame},
      {"on, something to show", {show_clock}, "init frame ", kDisplayOn, kPauseStillFrame},
      {"on, nothing to show: finish", {nothing}, "init finish ", kDisplayOff, kPauseOff},
      {"off, nothing to show: nothing", {"80\n", nothing}, "init finish ", kDisplayOff, kPauseOff},
      {"off, something to show: init in the same pass", {"80\n", show_clock}, "init finish init frame ", kDisplayOn, kPauseStillFrame},
      {"ticker frames pause 5 microseconds", {show_ticker}, "init frame ", kDisplayOn, kPauseTickerFrame},
      {"rejected while on: unchanged", {rejected}, "init frame ", kDisplayOn, kPauseStillFrame},
      {"rejected while off: unchanged", {"80\n", rejected}, "init finish ", kDisplayOff, kPauseOff},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Loop loop;
    testing::internal::CaptureStderr();
    int32_t pause = 0;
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

TEST(Loop, ABandWidthFromTheSurfaceIsKeptAcrossAReopen) {
  Loop loop;
  loop.pass("1 0 1 5 0 0 0 2 0 35 Hello\n");
  EXPECT_EQ(loop.state.ticker.band_width, 800);
  reported_width = 1024;
  loop.pass("80\n");
  loop.pass("81\n");
  EXPECT_EQ(loop.state.screen_width, 1024);
  EXPECT_EQ(loop.state.ticker.band_width, 800);
}

}  // namespace
