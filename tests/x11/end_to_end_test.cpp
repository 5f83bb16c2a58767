// End to end on the built program with DISPLAY at a private Xvfb: commands on standard
// input, the window read back, and lanternboard-render's PNG of the same state as the
// reference. The picture is kept static so that it can be compared at any moment: the
// ticker's text is one space (the band shows, nothing moves), and the reference is
// rendered for the current minute, again whenever the minute turns.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "display/x11.h"
#include "tests/support/process.h"
#include "tests/support/reference.h"
#include "tests/x11/xserver.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Emergency box centred with 5 characters, clock bottom-right in 24-hour form, ticker of
// one space at y 40 across the whole width, 2 pixels a frame, 30 points.
const char kCommand[] = "0 2 1 5 1 1 24 1 0 40 0 2 0 30 ALERT  \n";

// lanternboard-render's frame for the command at the given local time, as the
// premultiplied ARGB words the surface held.
bool render_reference(const tm& now, std::vector<uint32_t>* argb, std::string* why) {
  std::vector<uint8_t> rgba;
  if (!render_reference_rgba(RENDER_PATH, kCommand, now, kWidth, kHeight, &rgba, why)) {
    return false;
  }
  argb->resize(static_cast<size_t>(kWidth) * static_cast<size_t>(kHeight));
  for (size_t i = 0; i < argb->size(); ++i) {
    const uint32_t a = rgba[i * 4 + 3];
    uint32_t word = a << 24;
    for (int k = 0; k < 3; ++k) {
      word |= static_cast<uint32_t>(std::lround(rgba[i * 4 + k] * a / 255.0)) << (16 - 8 * k);
    }
    (*argb)[i] = word;
  }
  return true;
}

// What the window shows for a surface pixel: itself with a compositor, over the
// checkerboard without one.
uint32_t shown(uint32_t pixel, int x, int y, bool overlay) {
  if (overlay) return pixel;
  const double grey = preview_checker_grey(x, y);
  const double rest = 1.0 - (pixel >> 24) / 255.0;
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double c = ((pixel >> shift) & 0xff) + grey * rest;
    out |= static_cast<uint32_t>(std::lround(std::fmin(c, 255.0))) << shift;
  }
  return out;
}

// Largest channel difference between window and reference; the PNG's 8-bit
// un-premultiplied round trip allows 1 in the overlay and 2 once composited.
int max_difference(const std::vector<uint32_t>& window, const std::vector<uint32_t>& reference,
                   bool overlay) {
  int worst = 0;
  const uint32_t mask = overlay ? 0xffffffff : 0x00ffffff;
  for (size_t i = 0; i < reference.size(); ++i) {
    const uint32_t want =
        shown(reference[i], static_cast<int>(i % kWidth), static_cast<int>(i / kWidth), overlay) &
        mask;
    const uint32_t got = window[i] & mask;
    for (int shift = 0; shift < 32; shift += 8) {
      const int d = std::abs(static_cast<int>((got >> shift) & 0xff) -
                             static_cast<int>((want >> shift) & 0xff));
      if (d > worst) worst = d;
    }
  }
  return worst;
}

struct Mode {
  const char* name;
  bool overlay;
};
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class EndToEnd : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian: xvfb)";
    if (GetParam().overlay && !program_on_path("xcompmgr")) {
      GTEST_SKIP() << "xcompmgr is not installed (Debian: xcompmgr)";
    }
    std::string why;
    ASSERT_TRUE(start_xvfb(&server_, kWidth, kHeight, {}, &why)) << why;
    if (GetParam().overlay) {
      ASSERT_TRUE(start_compositor(server_.display, &compositor_, &why)) << why;
    }
    ASSERT_TRUE(observe(server_.display, &observer_));
    setenv("DISPLAY", server_.display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");  // Wayland comes first; on a Wayland desktop it would win
    signal(SIGPIPE, SIG_IGN);  // a program that died must fail the test, not end it
  }
  void TearDown() override {
    stop_program(&program_);
    stop_observing(&observer_);
    stop_child(&compositor_);
    stop_xvfb(&server_);
  }

  // One window of ours, mapped: the program maps it last, after its shape and properties.
  bool one_window() {
    const std::vector<xcb_window_t> windows = lanternboard_windows(observer_);
    return windows.size() == 1 && window_facts(observer_, windows[0]).viewable;
  }

  // Polls the window until it matches the reference of the current minute.
  int settle_on_reference(int* worst_seen) {
    const int tolerance = GetParam().overlay ? 1 : 2;
    std::vector<uint32_t> reference;
    int rendered_minute = -1;
    int worst = 255;
    eventually(
        [&] {
          const tm now = local_now();
          if (now.tm_min != rendered_minute) {
            std::string why;
            if (!render_reference(now, &reference, &why)) {
              ADD_FAILURE() << why;
              return true;
            }
            rendered_minute = now.tm_min;
          }
          const std::vector<xcb_window_t> windows = lanternboard_windows(observer_);
          if (windows.size() != 1) return false;
          const std::vector<uint32_t> got = window_pixels(observer_, windows[0], kWidth, kHeight);
          if (got.size() != reference.size()) return false;
          worst = max_difference(got, reference, GetParam().overlay);
          return worst <= tolerance;
        },
        10000);
    *worst_seen = worst;
    return tolerance;
  }

  XServer server_;
  Child compositor_;
  Observer observer_;
  Program program_;
};

TEST_P(EndToEnd, WindowShowsTheRenderedStateAndFollows80And81AndSigterm) {
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  std::string out;
  ASSERT_TRUE(drain_until_line(program_.out, &out, 10000));
  EXPECT_EQ(out, "Started the lanternboard process\n");
  ASSERT_TRUE(eventually([&] { return one_window(); }, 10000)) << "no lanternboard window";
  const WindowFacts facts = window_facts(observer_, lanternboard_windows(observer_)[0]);
  EXPECT_EQ(facts.override_redirect, GetParam().overlay);
  EXPECT_EQ(facts.depth, GetParam().overlay ? 32 : 24);
  EXPECT_EQ(facts.input_rectangles == 0, GetParam().overlay);

  ASSERT_TRUE(send(program_, kCommand));
  int worst = 0;
  int tolerance = settle_on_reference(&worst);
  EXPECT_LE(worst, tolerance) << "the window never matched lanternboard-render's frame (largest "
                               "channel difference " << worst << ")";

  ASSERT_TRUE(send(program_, "80\n"));
  EXPECT_TRUE(eventually([&] { return lanternboard_windows(observer_).empty(); }, 5000))
      << "80 left the window on the screen";

  ASSERT_TRUE(send(program_, "81\n"));
  EXPECT_TRUE(eventually([&] { return one_window(); }, 5000)) << "81 did not bring it back";
  tolerance = settle_on_reference(&worst);
  EXPECT_LE(worst, tolerance) << "after 81 the window does not show the last state (largest "
                               "channel difference " << worst << ")";

  kill(program_.process.pid, SIGTERM);
  EXPECT_EQ(wait_child_exit(&program_.process, 5000), 0);
  EXPECT_TRUE(lanternboard_windows(observer_).empty()) << "SIGTERM left a window";
  EXPECT_EQ(drain(program_.err), "") << "a successful X11 run writes nothing on standard error";
}

// The X server ending under a running program (ticker on, so frames keep coming): one
// line on standard error, and the program goes on headless, still taking commands, until
// SIGTERM ends it with status 0. The open that 81 makes tries X11 again (one line: still
// no server), since the choice is made again at every open.
TEST_P(EndToEnd, ServerEndingMidRunLeavesTheProgramRunningHeadless) {
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  ASSERT_TRUE(eventually([&] { return one_window(); }, 10000)) << "no lanternboard window";
  ASSERT_TRUE(send(program_, kCommand));
  const timespec quarter_second{0, 250 * 1000 * 1000};
  nanosleep(&quarter_second, nullptr);  // some frames reach the window first

  stop_observing(&observer_);
  kill(server_.process.pid, SIGKILL);
  wait_child_exit(&server_.process, 5000);
  ASSERT_EQ(server_.process.pid, -1) << "Xvfb did not die";

  std::string err;
  EXPECT_TRUE(drain_until_line(program_.err, &err, 5000));
  EXPECT_EQ(err, "X11 output: lost the connection to display '" + server_.display + "'\n");

  // Still alive and still reading: 80 and 81 go through the headless output.
  for (const char* command : {"80\n", "81\n"}) {
    ASSERT_TRUE(send(program_, command));
    nanosleep(&quarter_second, nullptr);
    ASSERT_EQ(waitpid(program_.process.pid, nullptr, WNOHANG), 0) << "the program ended";
  }
  kill(program_.process.pid, SIGTERM);
  EXPECT_EQ(wait_child_exit(&program_.process, 5000), 0);
  err += drain(program_.err);
  EXPECT_EQ(err, "X11 output: lost the connection to display '" + server_.display +
                     "'\nX11 output: display '" + server_.display +
                     "': no server answers; drawing headless instead\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, EndToEnd,
                         ::testing::Values(Mode{"Preview", false}, Mode{"Overlay", true}),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return std::string(mode.param.name);
                         });

}  // namespace
