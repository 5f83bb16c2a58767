// End to end on the built program with WAYLAND_DISPLAY at a private headless sway: commands
// on standard input, the output read back with grim over a fullscreen window of one colour,
// and lanternboard-render's PNG of the same state composited over that colour as the
// reference. The picture is kept static so that it can be compared at any moment: the
// ticker's text is one space (the band shows, nothing moves), and the reference is rendered
// for the current minute, again whenever the minute turns.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/reference.h"
#include "tests/wayland/compositor.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uint32_t kBackground = 0x3d7a29;  // the window's colour, opaque

// Emergency box centred with 5 characters, clock bottom-right in 24-hour form, ticker of
// one space at y 40 across the whole width, 2 pixels a frame, 30 points.
const char kCommand[] = "0 2 1 5 1 1 24 1 0 40 0 2 0 30 ALERT  \n";
// Points inside the emergency box and on the band, in output pixels (y down).
constexpr int32_t kBoxX = 320, kBoxY = 270;
constexpr int32_t kBandX = 100, kBandY = 400;

// lanternboard-render's frame for the command at the given local time, composited over the
// background: opaque 0xffRRGGBB words. The PNG is un-premultiplied, so the composite is
// computed from it directly: colour * alpha + background * (1 - alpha).
bool render_reference(const tm& now, std::vector<uint32_t>* shown, std::vector<uint8_t>* alpha,
                      std::string* why) {
  std::vector<uint8_t> rgba;
  if (!render_reference_rgba(RENDER_PATH, kCommand, now, kWidth, kHeight, &rgba, why)) {
    return false;
  }
  shown->resize(static_cast<size_t>(kWidth) * kHeight);
  alpha->resize(shown->size());
  for (size_t i = 0; i < shown->size(); ++i) {
    const double a = rgba[i * 4 + 3] / 255.0;
    uint32_t word = 0xff000000u;
    for (int k = 0; k < 3; ++k) {
      const double bg = (kBackground >> (16 - 8 * k)) & 0xff;
      word |= static_cast<uint32_t>(std::lround(rgba[i * 4 + k] * a + bg * (1 - a))) << (16 - 8 * k);
    }
    (*shown)[i] = word;
    (*alpha)[i] = rgba[i * 4 + 3];
  }
  return true;
}

int max_difference(const std::vector<uint32_t>& shot, const std::vector<uint32_t>& want) {
  int worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    for (int shift = 0; shift < 24; shift += 8) {
      const int d = std::abs(static_cast<int>((shot[i] >> shift) & 0xff) -
                             static_cast<int>((want[i] >> shift) & 0xff));
      worst = std::max(worst, d);
    }
  }
  return worst;
}

class WaylandEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"sway", "grim"}) {
      if (!program_on_path(program)) GTEST_SKIP() << program << " is not installed (Debian: sway, grim)";
    }
    std::string why;
    ASSERT_TRUE(start_sway(&sway_, kWidth, kHeight, &why)) << why;
    use_compositor(sway_);
    unsetenv("DISPLAY");  // nothing to fall back to but headless
    ASSERT_TRUE(window_.open(kWidth, kHeight, kBackground, &why)) << why;
    signal(SIGPIPE, SIG_IGN);  // a program that died must fail the test, not end it
  }
  void TearDown() override {
    stop_program(&program_);
    stop_compositor(&sway_);
  }

  // Polls screenshots until the output shows the reference of the current minute.
  int settle_on_reference() {
    std::vector<uint32_t> reference;
    int rendered_minute = -1;
    int worst = 255;
    eventually(
        [&] {
          const tm now = local_now();
          if (now.tm_min != rendered_minute) {
            std::string why;
            if (!render_reference(now, &reference, &alpha_, &why)) {
              ADD_FAILURE() << why;
              return true;
            }
            rendered_minute = now.tm_min;
          }
          const std::vector<uint32_t> shot = screenshot(sway_, kWidth, kHeight);
          if (shot.size() != reference.size()) return false;
          worst = max_difference(shot, reference);
          return worst <= 1;
        },
        10000);
    return worst;
  }

  // Whether the output shows the window alone.
  bool shows_background_only() {
    const std::vector<uint32_t> shot = screenshot(sway_, kWidth, kHeight);
    return !shot.empty() &&
           std::all_of(shot.begin(), shot.end(),
                       [](uint32_t p) { return (p & 0xffffff) == kBackground; });
  }

  Compositor sway_;
  TestWindow window_;
  Program program_;
  std::vector<uint8_t> alpha_;  // the last reference's alpha per pixel
};

TEST_F(WaylandEndToEnd, OverlayShowsTheRenderedStatePassesClicksAndFollows80And81AndSigterm) {
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  std::string out;
  ASSERT_TRUE(drain_until_line(program_.out, &out, 10000));
  EXPECT_EQ(out, "Started the lanternboard process\n");

  ASSERT_TRUE(send(program_, kCommand));
  EXPECT_LE(settle_on_reference(), 1) << "the output never matched lanternboard-render's frame "
                                         "over the window";

  // The overlay covers these points, and the clicks still reach the window below it.
  ASSERT_EQ(alpha_.size(), static_cast<size_t>(kWidth) * kHeight);
  EXPECT_GT(alpha_[static_cast<size_t>(kBoxY) * kWidth + kBoxX], 0) << "not inside the box";
  EXPECT_GT(alpha_[static_cast<size_t>(kBandY) * kWidth + kBandX], 0) << "not on the band";
  ASSERT_TRUE(window_.click(kBoxX, kBoxY));
  ASSERT_TRUE(window_.click(kBandX, kBandY));
  ASSERT_TRUE(eventually([&] { return window_.clicks().size() >= 2; }, 5000))
      << "clicks on the overlay did not reach the window below (" << window_.clicks().size()
      << " of 2)";
  const std::vector<Click> clicks = window_.clicks();
  EXPECT_EQ(clicks[0].x, kBoxX);
  EXPECT_EQ(clicks[0].y, kBoxY);
  EXPECT_EQ(clicks[1].x, kBandX);
  EXPECT_EQ(clicks[1].y, kBandY);

  ASSERT_TRUE(send(program_, "80\n"));
  EXPECT_TRUE(eventually([&] { return shows_background_only(); }, 5000))
      << "80 left the overlay on the output";

  ASSERT_TRUE(send(program_, "81\n"));
  EXPECT_LE(settle_on_reference(), 1) << "after 81 the output does not show the last state";

  kill(program_.process.pid, SIGTERM);
  EXPECT_EQ(wait_child_exit(&program_.process, 5000), 0);
  EXPECT_TRUE(eventually([&] { return shows_background_only(); }, 5000)) << "SIGTERM left the overlay";
  EXPECT_EQ(drain(program_.err), "") << "a successful Wayland run writes nothing on standard error";
}

// The compositor killed under a running program (ticker on, so frames keep coming): one
// line on standard error, and the program goes on headless, still taking commands, until
// SIGTERM ends it with status 0.
TEST_F(WaylandEndToEnd, CompositorKilledMidRunLeavesTheProgramRunningHeadless) {
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  ASSERT_TRUE(send(program_, kCommand));
  EXPECT_LE(settle_on_reference(), 1);

  const std::string socket = sway_.socket;
  kill(sway_.process.pid, SIGKILL);
  wait_child_exit(&sway_.process, 5000);
  ASSERT_EQ(sway_.process.pid, -1) << "sway did not die";

  std::string err;
  EXPECT_TRUE(drain_until_line(program_.err, &err, 5000));
  EXPECT_EQ(err, "Wayland output: lost the connection to compositor '" + socket +
                     "': the compositor went away\n");

  const timespec quarter_second{0, 250 * 1000 * 1000};
  for (const char* command : {"80\n", "81\n"}) {
    ASSERT_TRUE(send(program_, command));
    nanosleep(&quarter_second, nullptr);
    ASSERT_EQ(waitpid(program_.process.pid, nullptr, WNOHANG), 0) << "the program ended";
  }
  kill(program_.process.pid, SIGTERM);
  EXPECT_EQ(wait_child_exit(&program_.process, 5000), 0);
  err += drain(program_.err);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
