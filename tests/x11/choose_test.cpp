// display_choose: X11 when DISPLAY names a server that answers, headless otherwise, with
// one line on standard error only when an X11 open was tried and failed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "display/display.h"
#include "tests/support/choose.h"
#include "tests/x11/xserver.h"

namespace {

// Runs one table of DISPLAY values through choosing, opening, presenting a frame and closing, and
// checks which output was picked, its size and the exact text on standard error. The headless
// cases need no X server; a private Xvfb adds one more case when it is installed. The two sizes
// differ, 400 x 300 against 64 x 48, so the size alone shows which output really opened.
constexpr int kScreenWidth = 400;
constexpr int kScreenHeight = 300;
constexpr int kHeadlessWidth = 64;
constexpr int kHeadlessHeight = 48;

TEST(DisplayChoose, PicksX11OnlyWhenItsServerAnswers) {
  XServer server;
  const bool have_xvfb = program_on_path("Xvfb");
  if (have_xvfb) {
    std::string why;
    ASSERT_TRUE(start_xvfb(&server, kScreenWidth, kScreenHeight, {}, &why)) << why;
  }
  unsetenv("WAYLAND_DISPLAY");  // Wayland comes first; on a Wayland desktop it would win
  display_headless_set_size(kHeadlessWidth, kHeadlessHeight);
  display_headless_set_pacing(false);

  struct Case {
    const char* what;
    const char* display;  // null: unset
    const char* output;
    int32_t width, height;
    // Compared whole, so an empty string demands silence rather than skipping the check.
    std::string err;
  };
  std::vector<Case> cases = {
      {"DISPLAY unset", nullptr, "headless", kHeadlessWidth, kHeadlessHeight, ""},
      {"DISPLAY empty", "", "headless", kHeadlessWidth, kHeadlessHeight, ""},
      {"DISPLAY names no server", ":5999", "headless", kHeadlessWidth, kHeadlessHeight,
       "X11 output: display ':5999': no server answers; drawing headless instead\n"},
  };
  if (have_xvfb) {
    // The case keeps a pointer into server.display, so that string must stay unchanged until the
    // loop ends.
    cases.push_back({"DISPLAY names Xvfb", server.display.c_str(), "x11", kScreenWidth,
                     kScreenHeight, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_or_unset("DISPLAY", c.display);
    const auto [output, opened, width, height, err] = choose_and_open();
    ASSERT_TRUE(opened);
    EXPECT_STREQ(output->name, c.output);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(err, c.err);

    // Frames reach the output that was chosen.
    const std::vector<uint32_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height),
                                      0x80402010u);
    EXPECT_TRUE(display_present_whole(output, frame.data(), width, height));
    if (std::string(c.output) == "headless") {
      int32_t w = 0, h = 0;
      const uint32_t* last = display_headless_last_frame(&w, &h);
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last[0], 0x80402010u);
    } else {
      Observer observer;
      ASSERT_TRUE(observe(server.display, &observer));
      // The window is counted while the output is open and again after close, through the same
      // observer, so the empty list shows that close took it away.
      EXPECT_EQ(lanternboard_windows(observer).size(), 1u);
      output->close();
      EXPECT_TRUE(lanternboard_windows(observer).empty());
      stop_observing(&observer);
    }
    // For the X11 case this is a second close, after the one above.
    output->close();
  }
  stop_xvfb(&server);
  // The skip comes last so that the three headless cases are still checked without Xvfb.
  if (!have_xvfb) GTEST_SKIP() << "Xvfb is not installed (Debian: xvfb): X11 case not run";
}

}  // namespace
