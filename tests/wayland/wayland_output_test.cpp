// The Wayland output against a private headless sway: what reaches the screen (read back
// with grim over a fullscreen window of one colour), damage per buffer, configures of
// another size, a compositor that stops answering, one that goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/wayland.h"
#include "tests/wayland/compositor.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr uint32_t kBackground = 0x2a6f9c;  // the window's colour, opaque

// Source-over of a premultiplied pixel onto the opaque background.
uint32_t over_background(uint32_t pixel) {
  const uint32_t inverse = 255 - (pixel >> 24);
  uint32_t out = 0xff000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t c = ((pixel >> shift) & 0xff) + (((kBackground >> shift) & 0xff) * inverse + 127) / 255;
    out |= (c > 255 ? 255 : c) << shift;
  }
  return out;
}

int max_difference(const std::vector<uint32_t>& shot, const std::vector<uint32_t>& frame) {
  int worst = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    const uint32_t want = over_background(frame[i]);
    for (int shift = 0; shift < 24; shift += 8) {
      const int d = std::abs(static_cast<int>((shot[i] >> shift) & 0xff) -
                             static_cast<int>((want >> shift) & 0xff));
      if (d > worst) worst = d;
    }
  }
  return worst;
}

void fill(std::vector<uint32_t>* frame, const DisplayRect& r, uint32_t colour) {
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    for (int32_t x = r.x; x < r.x + r.width; ++x) (*frame)[static_cast<size_t>(y) * kWidth + x] = colour;
  }
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What is wrong, if anything, with the layer surface the requests in `log` (libwayland's
// WAYLAND_DEBUG=client lines) set up: an overlay-layer surface (3) named lanternboard,
// anchored to all four edges (15) with its size left to the compositor (0x0), pushing
// nothing aside (exclusive zone -1), taking no keyboard (0) and no pointer or touch input
// (an input region to which nothing was added). libwayland names an object
// interface@id up to 1.22 and interface#id from 1.23 (Debian 13).
std::string layer_surface_fault(const std::string& log) {
  std::smatch m;
  const std::regex get(R"(-> zwlr_layer_shell_v1[@#]\d+\.get_layer_surface\(new id )"
                       R"((zwlr_layer_surface_v1[@#]\d+), (wl_surface[@#]\d+), wl_output[@#]\d+, )"
                       R"((\d+), "lanternboard"\))");
  if (!std::regex_search(log, m, get)) return "no get_layer_surface for lanternboard";
  const std::string layer_surface = m[1].str();
  const std::string surface = m[2].str();
  if (m[3] != "3") return "layer " + m[3].str() + ", not the overlay layer (3)";
  for (const char* request : {".set_anchor(15)", ".set_size(0, 0)", ".set_exclusive_zone(-1)",
                              ".set_keyboard_interactivity(0)"}) {
    if (log.find("-> " + layer_surface + request) == std::string::npos) {
      return "no " + layer_surface + request;
    }
  }
  const std::regex input("-> " + surface + R"(\.set_input_region\((wl_region[@#]\d+)\))");
  if (!std::regex_search(log, m, input)) return "no input region set on " + surface;
  const std::string region = m[1].str();
  const size_t set_at = static_cast<size_t>(m.position(0));
  const size_t made = log.find("new id " + region + ")");
  if (made == std::string::npos || made > set_at) return region + " not made before it was set";
  const size_t added = log.find("-> " + region + ".add(", made);
  if (added != std::string::npos && added < set_at) {
    return "the input region " + region + " is not empty";
  }
  return "";
}

class WaylandOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"sway", "grim", "swaymsg"}) {
      if (!program_on_path(program)) GTEST_SKIP() << program << " is not installed (Debian: sway, grim)";
    }
    std::string why;
    ASSERT_TRUE(start_sway(&sway_, kWidth, kHeight, &why)) << why;
    use_compositor(sway_);
    ASSERT_TRUE(window_.open(kWidth, kHeight, kBackground, &why)) << why;
    output_ = display_wayland();
  }
  void TearDown() override {
    if (output_ != nullptr) output_->close();
    stop_compositor(&sway_);
  }

  // Polls screenshots until the output shows `frame` over the background, the window
  // repainted first so that the compositor redraws every pixel from our current buffer
  // (a buffer that missed a change would show there even where this frame did not change).
  int settle_on(const std::vector<uint32_t>& frame) {
    int worst = 255;
    eventually(
        [&] {
          window_.repaint();
          const std::vector<uint32_t> shot = screenshot(sway_, kWidth, kHeight);
          if (shot.size() != frame.size()) return false;
          worst = max_difference(shot, frame);
          return worst <= 1;
        },
        5000);
    return worst;
  }

  Compositor sway_;
  TestWindow window_;
  const DisplayOutput* output_ = nullptr;
};

TEST_F(WaylandOutput, ShowsEachFrameAboveAFullscreenWindowCopyingWhatEachBufferMissed) {
  int32_t width = 0, height = 0;
  // libwayland prints every request the client sends (on stderr) when WAYLAND_DEBUG says
  // so at connection time: what the surface asked the compositor for, in libwayland's own
  // format rather than in the wording of some compositor's log.
  setenv("WAYLAND_DEBUG", "client", 1);
  testing::internal::CaptureStderr();
  const bool opened = output_->open(&width, &height);
  const std::string requests = testing::internal::GetCapturedStderr();
  unsetenv("WAYLAND_DEBUG");
  ASSERT_TRUE(opened) << requests;
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_STREQ(output_->name, "wayland");

  // Each step changes some rectangles of the frame and presents only them as damage. More
  // steps than buffers, so every buffer comes round again after missing changes: one that
  // took only the latest damage would show an older frame's pixels once repainted.
  struct Step {
    std::vector<DisplayRect> damage;
    uint32_t colour;  // premultiplied
  };
  const std::vector<Step> steps = {
      {{display_whole(kWidth, kHeight)}, 0x80402010u},
      {{{10, 10, 50, 40}}, 0xffc03020u},
      {{{100, 50, 60, 30}}, 0x40200000u},
      {{{0, 200, 320, 40}, {250, 0, 70, 20}}, 0xe0101010u},
      {{{20, 20, 20, 20}}, 0x00000000u},
      {{{150, 100, 10, 10}}, 0xff00ff00u},
      {{{0, 0, 1, 1}, {319, 239, 1, 1}}, 0xffffffffu},
  };
  std::vector<uint32_t> truth(static_cast<size_t>(kWidth) * kHeight, 0);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    for (const DisplayRect& r : steps[i].damage) fill(&truth, r, steps[i].colour);
    ASSERT_TRUE(output_->present(truth.data(), kWidth, kHeight, steps[i].damage.data(),
                                 static_cast<int32_t>(steps[i].damage.size())));
    EXPECT_LE(settle_on(truth), 1);
  }

  EXPECT_EQ(layer_surface_fault(requests), "") << requests;

  output_->close();
  EXPECT_LE(settle_on(std::vector<uint32_t>(truth.size(), 0)), 1) << "close left the surface";
}

// Each frame waits for the compositor to have shown the one before: headless sway shows
// about 60 a second (its timer ticks every 16 ms), so 31 presents (the first goes at once)
// take about 30 of its frames; unpaced they would take a few milliseconds. Half that time
// is the bound: a lower bound, which a loaded machine cannot break.
TEST_F(WaylandOutput, PresentsNoFasterThanTheCompositorShowsFrames) {
  int32_t width = 0, height = 0;
  ASSERT_TRUE(output_->open(&width, &height));
  std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0x40404040u);
  const int64_t start = now_ms();
  for (int i = 0; i <= 30; ++i) {
    const DisplayRect row{0, i, kWidth, 1};
    ASSERT_TRUE(output_->present(frame.data(), kWidth, kHeight, &row, 1));
  }
  EXPECT_GE(now_ms() - start, 30 * 16 / 2);
}

// A configure of another size is acknowledged, frames keep the size open reported, and the
// next open takes the new size.
TEST_F(WaylandOutput, OutputResizedMidRunTakesEffectAtTheNextOpen) {
  int32_t width = 0, height = 0;
  ASSERT_TRUE(output_->open(&width, &height));
  std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0x80800000u);
  ASSERT_TRUE(display_present_whole(output_, frame.data(), kWidth, kHeight));
  ASSERT_TRUE(swaymsg(sway_, {"output", "HEADLESS-1", "resolution", "400x300"}));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(display_present_whole(output_, frame.data(), kWidth, kHeight));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  output_->close();
  ASSERT_TRUE(output_->open(&width, &height));
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 300);
}

// A stopped compositor answers nothing: presents go on without it (frames dropped once it
// holds every buffer), and once it runs again the latest frame reaches the screen.
TEST_F(WaylandOutput, StoppedCompositorSlowsPresentsButNeverBlocksThem) {
  int32_t width = 0, height = 0;
  ASSERT_TRUE(output_->open(&width, &height));
  std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0x80000080u);
  ASSERT_TRUE(display_present_whole(output_, frame.data(), kWidth, kHeight));
  ASSERT_EQ(kill(sway_.process.pid, SIGSTOP), 0);
  const int presents = 2 * kWaylandBuffers;
  const int64_t start = now_ms();
  for (int i = 0; i < presents; ++i) {
    const DisplayRect band{0, 10 * i, kWidth, 10};
    fill(&frame, band, 0xff808000u);
    EXPECT_TRUE(output_->present(frame.data(), kWidth, kHeight, &band, 1));
  }
  const int64_t elapsed = now_ms() - start;
  kill(sway_.process.pid, SIGCONT);
  // Each present waits at most kWaylandFrameWaitMs; four times that over all of them is a
  // bound no loaded machine reaches unless a present waited for the compositor.
  EXPECT_LT(elapsed, 4 * presents * kWaylandFrameWaitMs);
  const DisplayRect last{0, 200, kWidth, 40};
  fill(&frame, last, 0xff008080u);
  ASSERT_TRUE(output_->present(frame.data(), kWidth, kHeight, &last, 1));
  EXPECT_LE(settle_on(frame), 1) << "the bands presented while it was stopped did not all arrive";
}

// Opening on a compositor that accepts the connection but answers nothing gives up after
// kWaylandOpenWaitMs, so the next output in the order gets its turn.
TEST_F(WaylandOutput, StoppedCompositorFailsTheOpenInsteadOfHanging) {
  ASSERT_EQ(kill(sway_.process.pid, SIGSTOP), 0);
  int32_t width = 0, height = 0;
  char reason[256] = {};
  const bool opened = wayland_open_with_reason(&width, &height, reason, sizeof reason);
  kill(sway_.process.pid, SIGCONT);
  EXPECT_FALSE(opened);
  EXPECT_EQ(std::string(reason), "Wayland output: compositor '" + sway_.socket +
                                      "': no answer to the request for its globals");
}

TEST_F(WaylandOutput, CompositorEndingMakesPresentFailWithOneLine) {
  int32_t width = 0, height = 0;
  ASSERT_TRUE(output_->open(&width, &height));
  std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0x80000080u);
  ASSERT_TRUE(display_present_whole(output_, frame.data(), kWidth, kHeight));
  const std::string socket = sway_.socket;
  kill(sway_.process.pid, SIGKILL);
  ASSERT_EQ(wait_child_exit(&sway_.process, 5000), -1);  // killed, not exited
  testing::internal::CaptureStderr();
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) {
    failed = !display_present_whole(output_, frame.data(), kWidth, kHeight);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  EXPECT_EQ(err, "Wayland output: lost the connection to compositor '" + socket +
                     "': the compositor went away\n");
  output_->close();  // harmless after the loss
}

}  // namespace
