// The Wayland output against a private headless sway: what reaches the screen (read back
// with grim over a fullscreen window of one colour), damage per buffer, configures of
// another size, a compositor that stops answering, one that goes away, the events of a
// still picture read between frames; and under a nested sway, outputs unplugged and added.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

// The program's one wait and its service call, as the loop runs them between frames: polls
// the output's watches and services after every wake, until service reports something or
// timeout_ms pass (then None), the wait shortened to what the output's wait_millis asks.
// `wakes` counts the waits that a descriptor ended.
DisplayEvent next_event(const DisplayOutput* output, int timeout_ms, int* wakes = nullptr) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    DisplayWatch watches[kDisplayMaxWatches];
    const int32_t count = output->watches(watches, kDisplayMaxWatches);
    pollfd fds[kDisplayMaxWatches];
    for (int32_t i = 0; i < count; ++i) fds[i] = pollfd{watches[i].fd, watches[i].events, 0};
    int64_t left = deadline - now_ms();
    if (left <= 0) return kDisplayEventNone;
    const int32_t own = output->wait_millis != nullptr ? output->wait_millis() : -1;
    if (own >= 0 && own < left) left = own;
    if (poll(fds, static_cast<nfds_t>(count), static_cast<int>(left)) > 0 && wakes != nullptr) {
      ++*wakes;
    }
    const DisplayEvent event = output->service();
    if (event != kDisplayEventNone) return event;
  }
}

// Makes `count` mode changes of HEADLESS-1, alternating between 400x300 and the test's own
// size (so that an even count ends where it began), one IPC message each (sway 1.10 would
// apply only the last mode of a message of many). The output is serviced after each as the
// program's wait would (or not at all when `output` is null), and the events service
// reported go into *events. Whether sway carried out every change.
bool mode_changes(const Compositor& sway, int count, const DisplayOutput* output,
                  std::vector<DisplayEvent>* events) {
  const std::string own = "output HEADLESS-1 resolution " + std::to_string(kWidth) + "x" +
                          std::to_string(kHeight);
  SwayIpc ipc;
  if (!ipc.connect(sway)) return false;
  for (int done = 0; done < count; ++done) {
    if (!ipc.command(done % 2 == 0 ? "output HEADLESS-1 resolution 400x300" : own)) return false;
    if (output == nullptr) continue;
    const DisplayEvent event = next_event(output, 1);
    if (event != kDisplayEventNone) events->push_back(event);
  }
  return true;
}

// What the output asks the compositor for when it opens, in libwayland's own format rather
// than in the wording of some compositor's log: libwayland prints every request a client
// sends on stderr when WAYLAND_DEBUG says so at connection time. It reads that once per
// process and never stops, so the open runs in a child, whose stderr is returned.
std::string requests_of_an_open() {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("WAYLAND_DEBUG", "client", 1);
    int32_t width = 0, height = 0;
    const bool opened = display_wayland()->open(&width, &height);
    _exit(opened ? 0 : 1);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += "\n(the open in the child failed)";
  }
  return text;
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
  const std::string requests = requests_of_an_open();
  ASSERT_TRUE(output_->open(&width, &height));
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

// A configure of another size: service reports Resize once, and frames of the old size
// still go out without a word. The close and open the caller makes then keep the surface:
// the old frame stays on the screen until the first frame at the new size replaces it.
// After presents at the old size instead, a close is a real one.
TEST_F(WaylandOutput, OutputResizedIsReportedAndTheReopenKeepsTheOldFrameUntilTheNewOne) {
  const std::vector<uint32_t> old_frame(static_cast<size_t>(kWidth) * kHeight, 0xff800000u);
  const std::string own_size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  // Output pixel (10, 10) at 400 x 300, inside the old frame wherever the compositor puts it.
  auto corner = [&] {
    const std::vector<uint32_t> shot = screenshot(sway_, 400, 300);
    return shot.empty() ? 0u : shot[static_cast<size_t>(10) * 400 + 10];
  };
  for (const bool reopen_at_once : {true, false}) {
    SCOPED_TRACE(reopen_at_once ? "reopened at once" : "presents before the reopen");
    int32_t width = 0, height = 0;
    ASSERT_TRUE(output_->open(&width, &height));
    ASSERT_EQ(width, kWidth);
    ASSERT_TRUE(display_present_whole(output_, old_frame.data(), width, height));
    ASSERT_LE(settle_on(old_frame), 1);
    EXPECT_EQ(next_event(output_, 300), kDisplayEventNone);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(swaymsg(sway_, {"output", "HEADLESS-1", "resolution", "400x300"}));
    EXPECT_EQ(next_event(output_, 2000), kDisplayEventResize);
    if (reopen_at_once) {
      output_->close();
      EXPECT_EQ(corner(), old_frame[0]) << "the close before the reopen took the frame";
    } else {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(display_present_whole(output_, old_frame.data(), kWidth, kHeight));
      }
      output_->close();
      EXPECT_TRUE(eventually([&] { return corner() != old_frame[0]; }, 2000))
          << "a close after presents left the surface";
    }
    ASSERT_TRUE(output_->open(&width, &height));
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 300);
    if (reopen_at_once) {
      EXPECT_EQ(corner(), old_frame[0]) << "the reopen took the old frame";
    }
    EXPECT_EQ(next_event(output_, 300), kDisplayEventNone) << "a resize is reported once";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<uint32_t> bigger(static_cast<size_t>(width) * height, 0xff008040u);
    ASSERT_TRUE(display_present_whole(output_, bigger.data(), width, height));
    EXPECT_TRUE(eventually([&] { return screenshot(sway_, width, height) == bigger; }, 2000))
        << "the reopened surface does not cover the resized output";
    output_->close();
    ASSERT_TRUE(swaymsg(sway_, {"output", "HEADLESS-1", "resolution", own_size}));
  }
}

// A still picture presents nothing, so only the wait reads the connection. Unread, the
// events of the mode changes fill the socket (about 108 bytes a change here, the kernel
// holds some 166 KB), and the compositor drops the client as soon as it reads again: the
// first round shows that this set-up does. Read as they arrive, as many changes leave the
// overlay on the screen (500 is what a user might see in a day; this is four times that).
// In between, the still picture costs no wake-up at all.
TEST_F(WaylandOutput, StillPictureSurvivesThousandsOfModeChangesWithoutWakingOtherwise) {
  constexpr int kChanges = 2000;
  std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0xff204060u);
  int32_t width = 0, height = 0;
  std::vector<DisplayEvent> events;

  ASSERT_TRUE(output_->open(&width, &height));
  ASSERT_TRUE(display_present_whole(output_, frame.data(), kWidth, kHeight));
  ASSERT_TRUE(mode_changes(sway_, kChanges, nullptr, &events));
  testing::internal::CaptureStderr();
  // Each service reads a few KB of the backlog; the hang-up comes after the last of it.
  DisplayEvent last = kDisplayEventNone;
  const int64_t give_up = now_ms() + 5000;
  while (last != kDisplayEventLost && now_ms() < give_up) last = next_event(output_, 200);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(last, kDisplayEventLost) << "unread events did not get the client dropped: the test "
                                        "cannot tell reading from not reading";
  output_->close();

  ASSERT_TRUE(output_->open(&width, &height));
  ASSERT_TRUE(display_present_whole(output_, frame.data(), kWidth, kHeight));
  next_event(output_, 200);  // the frame's callback and the buffer's release
  int wakes = 0;
  EXPECT_EQ(next_event(output_, 1500, &wakes), kDisplayEventNone);
  EXPECT_EQ(wakes, 0) << "a still picture woke the wait";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(mode_changes(sway_, kChanges, output_, &events));
  EXPECT_EQ(next_event(output_, 500), kDisplayEventNone);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(events.empty());
  for (DisplayEvent event : events) EXPECT_EQ(event, kDisplayEventResize);
  EXPECT_LE(settle_on(frame), 1) << "the overlay did not survive the mode changes";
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

// The compositor killed: with frames coming, the next present fails; with a still picture,
// the hang-up ends the wait and service reports Lost. One line either way.
TEST_F(WaylandOutput, CompositorEndingIsLostWithOneLineWhetherFramesComeOrNot) {
  for (const bool still : {false, true}) {
    SCOPED_TRACE(still ? "still" : "frames coming");
    if (sway_.process.pid < 0) {
      std::string why;
      ASSERT_TRUE(start_sway(&sway_, kWidth, kHeight, &why)) << why;
      use_compositor(sway_);
    }
    int32_t width = 0, height = 0;
    ASSERT_TRUE(output_->open(&width, &height));
    std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0x80000080u);
    ASSERT_TRUE(display_present_whole(output_, frame.data(), kWidth, kHeight));
    next_event(output_, 100);
    const std::string socket = sway_.socket;
    kill(sway_.process.pid, SIGKILL);
    ASSERT_EQ(wait_child_exit(&sway_.process, 5000), -1);  // killed, not exited
    testing::internal::CaptureStderr();
    bool lost = false;
    const int64_t start = now_ms();
    if (still) {
      lost = next_event(output_, 1000) == kDisplayEventLost;
      EXPECT_LT(now_ms() - start, 500) << "the hang-up did not end the wait";
    } else {
      for (int i = 0; i < 20 && !lost; ++i) {
        lost = !display_present_whole(output_, frame.data(), kWidth, kHeight);
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lost);
    EXPECT_EQ(err, "Wayland output: lost the connection to compositor '" + socket +
                       "': the compositor went away\n");
    EXPECT_EQ(next_event(output_, 50), kDisplayEventNone) << "service after the loss";
    output_->close();  // harmless after the loss
    stop_compositor(&sway_);
  }
}

// Outputs unplugged and added under a nested sway (its outputs are windows of a headless
// one): the surface lives on the first output; when that goes it moves to the next (Repaint
// at the same size), when none is left it waits (an open then too), and a new output gets
// it (Resize at its size). One line each time the surface loses its output.
TEST(WaylandOutputs, SurfaceFollowsTheFirstOutputAsOutputsGoAndCome) {
  for (const char* program : {"sway", "grim", "swaymsg"}) {
    if (!program_on_path(program)) GTEST_SKIP() << program << " is not installed (Debian: sway, grim)";
  }
  Compositor outer, inner;
  struct Stop {
    Compositor* compositor;
    ~Stop() { stop_compositor(compositor); }
  } stop_outer{&outer}, stop_inner{&inner};  // the inner first, also when an assertion fails
  std::string why;
  ASSERT_TRUE(start_sway(&outer, 1024, 768, &why)) << why;
  std::vector<NestedOutput> outputs = {
      {"", kWidth, kHeight}, {"", kWidth, kHeight}, {"", 360, 270}};
  ASSERT_TRUE(start_nested_sway(&inner, outer, &outputs, 2, &why)) << why;
  use_compositor(inner);
  const DisplayOutput* output = display_wayland();
  const std::string prefix = "Wayland output: compositor '" + inner.socket + "' ";

  int32_t width = 0, height = 0;
  ASSERT_TRUE(output->open(&width, &height));
  ASSERT_EQ(width, kWidth);
  std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight, 0xff603020u);
  fill(&frame, DisplayRect{40, 30, 100, 50}, 0xff20c0e0u);
  ASSERT_TRUE(display_present_whole(output, frame.data(), kWidth, kHeight));
  auto shows = [&](const std::string& name, const std::vector<uint32_t>& want, int w, int h) {
    return eventually([&] { return screenshot(inner, w, h, name) == want; }, 2000);
  };
  EXPECT_TRUE(shows(outputs[0].name, frame, kWidth, kHeight)) << "not on the first output";

  testing::internal::CaptureStderr();
  ASSERT_TRUE(unplug_output(inner, outer, outputs[0].name));
  EXPECT_EQ(next_event(output, 2000), kDisplayEventRepaint);
  ASSERT_TRUE(display_present_whole(output, frame.data(), kWidth, kHeight));
  EXPECT_TRUE(shows(outputs[1].name, frame, kWidth, kHeight))
      << "did not move to the remaining output";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            prefix + "removed the overlay's output; showing it on the first remaining output\n");

  testing::internal::CaptureStderr();
  ASSERT_TRUE(unplug_output(inner, outer, outputs[1].name));
  EXPECT_EQ(next_event(output, 1000), kDisplayEventNone);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(display_present_whole(output, frame.data(), kWidth, kHeight));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            prefix + "removed the overlay's output; showing nothing until an output appears\n");

  // Opened again while there is no output: it opens at the stand-in size and waits too.
  output->close();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(output->open(&width, &height));
  EXPECT_EQ(width, kWaylandWidthWithoutOutput);
  EXPECT_EQ(height, kWaylandHeightWithoutOutput);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            prefix + "has no output; showing nothing until one appears\n");
  std::vector<uint32_t> stand_in(static_cast<size_t>(width) * height, 0xff000000u);
  EXPECT_TRUE(display_present_whole(output, stand_in.data(), width, height));
  EXPECT_EQ(next_event(output, 300), kDisplayEventNone);

  ASSERT_TRUE(swaymsg(inner, {"create_output"}));
  EXPECT_EQ(next_event(output, 2000), kDisplayEventResize);
  output->close();
  ASSERT_TRUE(output->open(&width, &height));
  EXPECT_EQ(width, 360);
  EXPECT_EQ(height, 270);
  std::vector<uint32_t> wider(static_cast<size_t>(width) * height, 0xff406080u);
  ASSERT_TRUE(display_present_whole(output, wider.data(), width, height));
  EXPECT_TRUE(shows(outputs[2].name, wider, width, height))
      << "the new output did not get the surface";
  output->close();
}

}  // namespace
