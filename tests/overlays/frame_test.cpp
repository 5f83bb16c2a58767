// The frame: clear, then ticker, emergency box and clock in that order, each only when on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/loop.h"
#include "app/overlays.h"
#include "tests/overlays/recording_kit.h"

namespace {

// Draws whole frames with draw_frame into the recording kit and compares the calls that come out,
// first by their order for several sets of overlays, then by their arguments. Both tests install a
// clock source fixed at 12:34, start from a state with all three overlays on, clear the recording,
// draw once and put the default clock source back at the end. Clearing has to come before drawing,
// because the recording is global and would still hold earlier calls.
bool twelve_thirty_four(int32_t* hour24, int32_t* minute) {
  *hour24 = 12;
  *minute = 34;
  return true;
}

LoopState all_three_on() {
  static const char kMessage[] = "ALERT";
  static const char kTicker[] = "Hello world";
  LoopState state{};
  state.display_state = kDisplayOn;
  state.screen_width = 800;
  state.screen_height = 480;
  state.emergency_hidden = 0;
  state.emergency_halign = 2;
  state.emergency_valign = 0;
  state.emergency_text = kMessage;
  state.clock_position = 2;
  state.clock_format = 24;
  state.ticker_enabled = 1;
  state.ticker = TickerState{0, 0, 800, 0, 35, kTicker, 0, 4, 780, 780, 0};
  return state;
}

// Each overlay's calls begin with its own first Fill; this names them by their shapes.
std::vector<std::string> shapes_and_frame_calls() {
  std::vector<std::string> out;
  for (const std::string& call : kit_call_strings()) {
    const std::string op = call.substr(0, call.find('('));
    // With fills dropped, the right-aligned emergency box and the clock both read Roundrect,
    // TextEnd; the arguments checked in the second test tell them apart.
    if (op != "Fill") out.push_back(op);
  }
  return out;
}

TEST(Frame, OverlaysInTheirFixedOrder) {
  set_clock_source(twelve_thirty_four);
  struct Case {
    const char* name;
    int32_t ticker_enabled, emergency_hidden, clock_position;
    std::vector<std::string> ops;
  } const cases[] = {
      {"all three", 1, 0, 2,
       {"Start", "BackgroundRGB", "Rect", "ClipRect", "Text", "ClipEnd", "Roundrect", "TextEnd",
        "Roundrect", "TextEnd", "End"}},
      {"nothing on", 0, 1, 0, {"Start", "BackgroundRGB", "End"}},
      {"ticker alone", 1, 1, 0, {"Start", "BackgroundRGB", "Rect", "ClipRect", "Text", "ClipEnd", "End"}},
      {"emergency and clock", 0, 0, 1, {"Start", "BackgroundRGB", "Roundrect", "TextEnd", "Roundrect", "TextEnd", "End"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // draw_frame moves the ticker inside the state, so each case starts from a fresh one.
    LoopState state = all_three_on();
    state.ticker_enabled = c.ticker_enabled;
    state.emergency_hidden = c.emergency_hidden;
    state.clock_position = c.clock_position;
    kit_reset();
    draw_frame(&state);
    EXPECT_EQ(shapes_and_frame_calls(), c.ops);
  }
  set_clock_source(nullptr);
}

TEST(Frame, StartClearAndTheOverlaysArguments) {
  set_clock_source(twelve_thirty_four);
  LoopState state = all_three_on();
  kit_reset();
  draw_frame(&state);
  // Fills count here: Start is 0, the clear 1, the ticker 2 to 7, the emergency box 8 to 11, the
  // clock 12 to 15 and End 16.
  const std::vector<std::string> calls = kit_call_strings();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "Start(800, 480)");
  EXPECT_EQ(calls[1], "BackgroundRGB(0, 0, 0, 0)");
  // The ticker moved one step before it was drawn: 780 - 4 + 20.
  EXPECT_EQ(calls[6], "Text(\"Hello world\", 796, 31, Sans, 35)");
  EXPECT_EQ(state.ticker.scroll_position, 776);
  // The emergency box at the top right, the clock at the bottom right.
  EXPECT_EQ(calls[11], "TextEnd(\"ALERT\", 780, 412, Sans, 35)");
  EXPECT_EQ(calls[15], "TextEnd(\"12:34\", 795, 16, Sans, 35)");
  EXPECT_EQ(calls.back(), "End()");
  set_clock_source(nullptr);
}

}  // namespace
