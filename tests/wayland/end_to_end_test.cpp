// End to end on the built program with WAYLAND_DISPLAY at a private headless sway: commands
// on standard input, the output read back with grim over a fullscreen window of one colour,
// and lanternboard-render's PNG of the same state composited over that colour as the
// reference. The picture is kept static so that it can be compared at any moment: the
// ticker's text is one space (the band shows and the ticker runs, but nothing moves), and
// the reference is rendered for the current minute, again whenever the minute turns.
//
// Then the display comes and goes under the running program, with no command sent: the
// compositor killed and started again on the same socket, started only after the program,
// in a crash loop; the output resized, or mode-changed thousands of times; the overlay's
// output unplugged under a nested sway while another remains.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/reference.h"
#include "tests/wayland/compositor.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uint32_t kBackground = 0x3d7a29;  // the window's colour, opaque
// How soon the picture must be back, right, after the display changed.
constexpr int kBackWithinMs = 2000;

// Emergency box centred with 5 characters, clock bottom-right in 24-hour form, ticker of
// one space at y 40 across the whole width, 2 pixels a frame, 30 points.
const char kTicker[] = "0 2 1 5 1 1 24 1 0 40 0 2 0 30 ALERT  \n";
// The same without the ticker: a still picture, which wakes the program only at the minute.
const char kStill[] = "0 2 0 5 1 1 24 1 0 40 0 2 0 30 ALERT  \n";
// Points inside the emergency box and on the band, in output pixels (y down).
constexpr int32_t kBoxX = 320, kBoxY = 270;
constexpr int32_t kBandX = 100, kBandY = 400;

struct Picture {
  const char* label;
  const char* command;
};
const Picture kPictures[] = {{"ticker running", kTicker}, {"still", kStill}};

std::vector<uint32_t> uniform(int width, int height, uint32_t rgb) {
  return std::vector<uint32_t>(static_cast<size_t>(width) * height, 0xff000000u | rgb);
}

// What the output should show: lanternboard-render's frame of the command at the local
// time, width x height, composited over `background` (opaque 0xffRRGGBB words). The PNG is
// un-premultiplied, so the composite is computed from it directly.
struct Reference {
  std::vector<uint32_t> shown;
  std::vector<uint8_t> alpha;
  int minute = -1;
};

bool render_reference(const char* command, int width, int height,
                      const std::vector<uint32_t>& background, Reference* reference,
                      std::string* why) {
  const tm now = local_now();
  std::vector<uint8_t> rgba;
  if (!render_reference_rgba(RENDER_PATH, command, now, width, height, &rgba, why)) return false;
  reference->shown.resize(static_cast<size_t>(width) * height);
  reference->alpha.resize(reference->shown.size());
  for (size_t i = 0; i < reference->shown.size(); ++i) {
    const double a = rgba[i * 4 + 3] / 255.0;
    uint32_t word = 0xff000000u;
    for (int k = 0; k < 3; ++k) {
      const double bg = (background[i] >> (16 - 8 * k)) & 0xff;
      word |= static_cast<uint32_t>(std::lround(rgba[i * 4 + k] * a + bg * (1 - a))) << (16 - 8 * k);
    }
    reference->shown[i] = word;
    reference->alpha[i] = rgba[i * 4 + 3];
  }
  reference->minute = now.tm_min;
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

// Polls screenshots of `output` (the whole layout when empty) until they show the command
// as lanternboard-render draws it at width x height over `background`, for up to
// timeout_ms after the first reference is rendered; the last difference (255 when no
// screenshot of that size came). The reference is rendered again when the minute turns.
int settle(const Compositor& compositor, const char* command, int width, int height,
           const std::vector<uint32_t>& background, int timeout_ms, Reference* reference,
           const std::string& output = "") {
  std::string why;
  if (!render_reference(command, width, height, background, reference, &why)) {
    ADD_FAILURE() << why;
    return 255;
  }
  int worst = 255;
  eventually(
      [&] {
        if (local_now().tm_min != reference->minute &&
            !render_reference(command, width, height, background, reference, &why)) {
          ADD_FAILURE() << why;
          return true;
        }
        const std::vector<uint32_t> shot = screenshot(compositor, width, height, output);
        if (shot.size() != reference->shown.size()) return false;
        worst = max_difference(shot, reference->shown);
        return worst <= 1;
      },
      timeout_ms);
  return worst;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

size_t lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class WaylandEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"sway", "grim", "swaymsg"}) {
      if (!program_on_path(program)) GTEST_SKIP() << program << " is not installed (Debian: sway, grim)";
    }
    std::string why;
    ASSERT_TRUE(start_sway(&sway_, kWidth, kHeight, &why)) << why;
    use_compositor(sway_);
    unsetenv("DISPLAY");  // nothing to fall back to but headless
    ASSERT_TRUE(open_window(&why)) << why;
    signal(SIGPIPE, SIG_IGN);  // a program that died must fail the test, not end it
  }
  void TearDown() override {
    stop_program(&program_);
    window_.reset();
    stop_compositor(&sway_);
  }

  bool open_window(std::string* why) {
    window_ = std::make_unique<TestWindow>();
    return window_->open(kWidth, kHeight, kBackground, why);
  }

  // The compositor killed, as a crash ends it; its window goes with it.
  void kill_sway() {
    window_.reset();
    kill_compositor(&sway_);
    ASSERT_EQ(sway_.process.pid, -1) << "sway did not die";
  }

  // Sway started again on the same socket, with the window back below the overlay.
  void restart() {
    std::string why;
    ASSERT_TRUE(restart_sway(&sway_, kWidth, kHeight, &why)) << why;
    ASSERT_TRUE(open_window(&why)) << why;
  }

  // Starts the program (ending one from an earlier case) and sends the command.
  void start(const char* command) {
    stop_program(&program_);
    ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
    std::string out;
    ASSERT_TRUE(drain_until_line(program_.out, &out, 10000));
    ASSERT_EQ(out, "Started the lanternboard process\n");
    ASSERT_TRUE(send(program_, command));
  }

  // The picture at the test's size over the window, within timeout_ms.
  int shows(const char* command, int timeout_ms) {
    return settle(sway_, command, kWidth, kHeight, uniform(kWidth, kHeight, kBackground),
                  timeout_ms, &reference_);
  }

  Compositor sway_;
  std::unique_ptr<TestWindow> window_;
  Program program_;
  Reference reference_;
};

TEST_F(WaylandEndToEnd, OverlayShowsTheRenderedStatePassesClicksAndFollows80And81AndSigterm) {
  start(kTicker);
  EXPECT_LE(shows(kTicker, 10000), 1) << "the output never matched lanternboard-render's frame "
                                         "over the window";

  // The overlay covers these points, and the clicks still reach the window below it.
  const std::vector<uint8_t>& alpha = reference_.alpha;
  ASSERT_EQ(alpha.size(), static_cast<size_t>(kWidth) * kHeight);
  EXPECT_GT(alpha[static_cast<size_t>(kBoxY) * kWidth + kBoxX], 0) << "not inside the box";
  EXPECT_GT(alpha[static_cast<size_t>(kBandY) * kWidth + kBandX], 0) << "not on the band";
  ASSERT_TRUE(window_->click(kBoxX, kBoxY));
  ASSERT_TRUE(window_->click(kBandX, kBandY));
  ASSERT_TRUE(eventually([&] { return window_->clicks().size() >= 2; }, 5000))
      << "clicks on the overlay did not reach the window below (" << window_->clicks().size()
      << " of 2)";
  const std::vector<Click> clicks = window_->clicks();
  EXPECT_EQ(clicks[0].x, kBoxX);
  EXPECT_EQ(clicks[0].y, kBoxY);
  EXPECT_EQ(clicks[1].x, kBandX);
  EXPECT_EQ(clicks[1].y, kBandY);

  const std::vector<uint32_t> background = uniform(kWidth, kHeight, kBackground);
  ASSERT_TRUE(send(program_, "80\n"));
  EXPECT_TRUE(eventually([&] { return screenshot(sway_, kWidth, kHeight) == background; }, 5000))
      << "80 left the overlay on the output";

  ASSERT_TRUE(send(program_, "81\n"));
  EXPECT_LE(shows(kTicker, 10000), 1) << "after 81 the output does not show the last state";

  kill(program_.process.pid, SIGTERM);
  EXPECT_EQ(wait_child_exit(&program_.process, 5000), 0);
  EXPECT_TRUE(eventually([&] { return screenshot(sway_, kWidth, kHeight) == background; }, 5000))
      << "SIGTERM left the overlay";
  EXPECT_EQ(drain(program_.err), "") << "a successful Wayland run writes nothing on standard error";
}

// The compositor killed under the running program, then started again on the same socket
// name: one line for the loss, the program goes on headless (taking commands), and the
// current picture is back on the new compositor within 2 s, without a command.
TEST_F(WaylandEndToEnd, CompositorKilledAndRestartedGetsThePictureBackWithoutACommand) {
  for (const Picture& picture : kPictures) {
    SCOPED_TRACE(picture.label);
    start(picture.command);
    ASSERT_LE(shows(picture.command, 10000), 1);

    const std::string socket = sway_.socket;
    kill_sway();
    std::string err;
    EXPECT_TRUE(drain_until_line(program_.err, &err, 5000));
    EXPECT_EQ(err, "Wayland output: lost the connection to compositor '" + socket +
                       "': the compositor went away\n");
    const timespec half_second{0, 500 * 1000 * 1000};
    nanosleep(&half_second, nullptr);
    ASSERT_EQ(waitpid(program_.process.pid, nullptr, WNOHANG), 0) << "the program ended";

    restart();
    EXPECT_LE(shows(picture.command, kBackWithinMs), 1)
        << "the picture was not back on the restarted compositor within 2 s";
    err += drain(program_.err);
    // The loss, perhaps a retry that came too early, and the return.
    EXPECT_LE(lines(err), 3u) << err;
    EXPECT_TRUE(ends_with(err, "\nNow drawing on Wayland\n")) << err;
  }
}

// A compositor that starts after the program (a desktop session coming up late): the
// program says it draws headless, and moves to the compositor within 2 s of its start,
// saying so. This is also the move from headless to Wayland when a compositor appears.
TEST_F(WaylandEndToEnd, CompositorStartedAfterTheProgramGetsThePictureWithinTwoSeconds) {
  kill_sway();
  start(kStill);
  const timespec three_seconds{3, 0};
  nanosleep(&three_seconds, nullptr);
  std::string err = drain(program_.err);
  restart();
  EXPECT_LE(shows(kStill, kBackWithinMs), 1)
      << "the picture did not appear on the late compositor within 2 s";
  err += drain(program_.err);
  EXPECT_EQ(err, "Wayland output: compositor '" + sway_.socket +
                     "': no compositor answers (Connection refused); drawing headless instead\n"
                     "Now drawing on Wayland\n");
}

// The output's resolution changed under a running program: the picture is laid out again
// for the new size, as lanternboard-render draws it at that size, within 2 s; larger and
// smaller, still and with the ticker.
TEST_F(WaylandEndToEnd, OutputResolutionChangedLaysThePictureOutForTheNewSize) {
  struct Case {
    Picture picture;
    int width;
    int height;
  };
  const Case cases[] = {{kPictures[1], 1024, 768}, {kPictures[0], 1024, 768},
                        {kPictures[1], 480, 360},  {kPictures[0], 480, 360}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.picture.label) + " at " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    ASSERT_TRUE(swaymsg(sway_, {"output", "HEADLESS-1", "resolution", "640x480"}));
    ASSERT_TRUE(window_->resize(kWidth, kHeight));
    start(c.picture.command);
    ASSERT_LE(shows(c.picture.command, 10000), 1);

    ASSERT_TRUE(swaymsg(sway_, {"output", "HEADLESS-1", "resolution", size}));
    ASSERT_TRUE(window_->resize(c.width, c.height));
    EXPECT_LE(settle(sway_, c.picture.command, c.width, c.height,
                     uniform(c.width, c.height, kBackground), kBackWithinMs, &reference_),
              1)
        << "the picture was not laid out for the new size within 2 s";
    EXPECT_EQ(drain(program_.err), "");
  }
}

// 2000 mode changes while the picture is still. The program's events take about 108 bytes
// a change, so some 1500 unread ones fill the socket; the compositor then drops the client
// the next time it reads, which is when the picture next changes. The program reads them
// as they come and reopens at each new size it is told of: the picture is right at the
// end, and a new command afterwards is shown without a loss.
TEST_F(WaylandEndToEnd, StillPictureSurvivesThousandsOfModeChanges) {
  // Each change is a configure the program answers with a frame at the new size; emulated
  // (a cross build's tests under qemu-user) it answers some ten times slower than a real
  // machine, and sway drops a client that falls that far behind. Native builds run this.
  if (LB_EMULATED) GTEST_SKIP() << "the program runs under qemu-user here";
  start(kStill);
  ASSERT_LE(shows(kStill, 10000), 1);
  // One IPC message a change: sway 1.10 would apply only the last mode of a message of many.
  SwayIpc ipc;
  ASSERT_TRUE(ipc.connect(sway_));
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(ipc.command(i % 2 == 0 ? "output HEADLESS-1 resolution 800x600"
                                       : "output HEADLESS-1 resolution 640x480"));
  }
  ASSERT_TRUE(window_->resize(kWidth, kHeight));
  EXPECT_LE(shows(kStill, kBackWithinMs), 1) << "the overlay did not survive the mode changes";
  ASSERT_TRUE(send(program_, kTicker));
  EXPECT_LE(shows(kTicker, kBackWithinMs), 1);
  EXPECT_EQ(drain(program_.err), "") << "the compositor dropped the program";
  ASSERT_EQ(waitpid(program_.process.pid, nullptr, WNOHANG), 0) << "the program ended";
}

// A compositor in a crash loop (killed and started again 20 times in about 10 s): the
// program neither spins nor floods standard error, and is back once it stays up.
TEST_F(WaylandEndToEnd, CrashLoopingCompositorNeitherSpinsNorFloods) {
  start(kStill);
  ASSERT_LE(shows(kStill, 10000), 1);
  constexpr int kCrashes = 20;
  const double cpu_before = process_cpu_seconds(program_.process.pid);
  timespec start_time;
  clock_gettime(CLOCK_MONOTONIC, &start_time);
  for (int i = 0; i < kCrashes; ++i) {
    kill_sway();
    std::string why;
    ASSERT_TRUE(restart_sway(&sway_, kWidth, kHeight, &why)) << why;
    const timespec up_for{0, 400 * 1000 * 1000};
    nanosleep(&up_for, nullptr);
  }
  timespec end_time;
  clock_gettime(CLOCK_MONOTONIC, &end_time);
  const double seconds = static_cast<double>(end_time.tv_sec - start_time.tv_sec) +
                         static_cast<double>(end_time.tv_nsec - start_time.tv_nsec) / 1e9;
  const double cpu = process_cpu_seconds(program_.process.pid) - cpu_before;
  const std::string err = drain(program_.err);
  std::printf("crash loop: %d crashes in %.1f s, the program used %.3f s of CPU and wrote %zu "
              "lines\n",
              kCrashes, seconds, cpu, lines(err));
  EXPECT_LT(cpu, 0.1 * seconds) << "the program spun during the crash loop";
  EXPECT_LE(lines(err), 3u * kCrashes) << err;

  std::string why;
  ASSERT_TRUE(open_window(&why)) << why;
  // The retries back off to at most 5 s apart while the compositor keeps failing.
  EXPECT_LE(shows(kStill, 7000), 1) << "not back once the compositor stayed up";
}

// Under a nested sway with two outputs, the overlay's output unplugged: the picture moves
// to the remaining output within 2 s, with one line.
TEST(WaylandEndToEndOutputs, OverlayMovesToTheRemainingOutputWhenItsOutputIsUnplugged) {
  for (const char* program : {"sway", "grim", "swaymsg"}) {
    if (!program_on_path(program)) GTEST_SKIP() << program << " is not installed (Debian: sway, grim)";
  }
  Compositor outer, inner;
  Program program;
  struct Stop {
    Compositor* compositor;
    ~Stop() { stop_compositor(compositor); }
  } stop_outer{&outer}, stop_inner{&inner};
  struct StopProgram {
    Program* program;
    ~StopProgram() { stop_program(program); }
  } stop_it{&program};
  std::string why;
  ASSERT_TRUE(start_sway(&outer, 1400, 600, &why)) << why;
  std::vector<NestedOutput> outputs = {{"", kWidth, kHeight}, {"", kWidth, kHeight}};
  ASSERT_TRUE(start_nested_sway(&inner, outer, &outputs, 2, &why)) << why;
  use_compositor(inner);
  unsetenv("DISPLAY");
  signal(SIGPIPE, SIG_IGN);
  // What WL-2 shows without the overlay is what the overlay will be composited over there.
  const std::vector<uint32_t> background = screenshot(inner, kWidth, kHeight, outputs[1].name);
  ASSERT_FALSE(background.empty());

  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program));
  ASSERT_TRUE(send(program, kStill));
  Reference reference;
  ASSERT_LE(settle(inner, kStill, kWidth, kHeight, background, 10000, &reference, outputs[0].name),
            1);
  ASSERT_TRUE(unplug_output(inner, outer, outputs[0].name));
  EXPECT_LE(settle(inner, kStill, kWidth, kHeight, background, kBackWithinMs, &reference,
                   outputs[1].name),
            1)
      << "the overlay did not move to the remaining output within 2 s";
  EXPECT_EQ(drain(program.err), "Wayland output: compositor '" + inner.socket +
                                    "' removed the overlay's output; showing it on the first "
                                    "remaining output\n");
}

}  // namespace
