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
#include <random>
#include <string>
#include <vector>

#include "display/x11.h"
#include "tests/support/process.h"
#include "tests/support/reference.h"
#include "tests/x11/xserver.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// How soon a display that comes back must show the picture again: 2 s, and more where the
// program runs emulated (a cross build's tests under qemu-user), which is no measure of a
// real machine's speed.
constexpr int kBackWithinMs = LB_EMULATED ? 8000 : 2000;

// Emergency box centred with 5 characters, clock bottom-right in 24-hour form, ticker of
// one space at y 40 across the whole width, 2 pixels a frame, 30 points.
const char kCommand[] = "0 2 1 5 1 1 24 1 0 40 0 2 0 30 ALERT  \n";

// The same picture without the ticker: nothing in it moves at all.
const char kStillCommand[] = "0 2 0 5 1 1 24 ALERT\n";

// lanternboard-render's frame for the command at the given local time, as the
// premultiplied ARGB words the surface held.
bool render_reference(const char* command, const tm& now, int width, int height,
                      std::vector<uint32_t>* argb, std::string* why) {
  std::vector<uint8_t> rgba;
  if (!render_reference_rgba(RENDER_PATH, command, now, width, height, &rgba, why)) {
    return false;
  }
  argb->resize(static_cast<size_t>(width) * static_cast<size_t>(height));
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
                   bool overlay, int width) {
  int worst = 0;
  const uint32_t mask = overlay ? 0xffffffff : 0x00ffffff;
  const size_t w = static_cast<size_t>(width);
  for (size_t i = 0; i < reference.size(); ++i) {
    const uint32_t want =
        shown(reference[i], static_cast<int>(i % w), static_cast<int>(i / w), overlay) & mask;
    const uint32_t got = window[i] & mask;
    for (int shift = 0; shift < 32; shift += 8) {
      const int d = std::abs(static_cast<int>((got >> shift) & 0xff) -
                             static_cast<int>((want >> shift) & 0xff));
      if (d > worst) worst = d;
    }
  }
  return worst;
}

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

long millis_since(const timespec& start) {
  const timespec now = monotonic_now();
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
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

  // Polls the window until it matches the reference of the current minute, for at most
  // timeout_ms; the command and size name the reference.
  int settle_on_reference(int* worst_seen, const char* command = kCommand, int width = kWidth,
                          int height = kHeight, int timeout_ms = 10000) {
    return settle(observer_, GetParam().overlay, worst_seen, command, width, height, timeout_ms);
  }

  static int settle(const Observer& observer, bool overlay, int* worst_seen, const char* command,
                    int width, int height, int timeout_ms) {
    const int tolerance = overlay ? 1 : 2;
    std::vector<uint32_t> reference;
    int rendered_minute = -1;
    int worst = 255;
    eventually(
        [&] {
          const tm now = local_now();
          if (now.tm_min != rendered_minute) {
            std::string why;
            if (!render_reference(command, now, width, height, &reference, &why)) {
              ADD_FAILURE() << why;
              return true;
            }
            rendered_minute = now.tm_min;
          }
          const std::vector<xcb_window_t> windows = lanternboard_windows(observer);
          if (windows.size() != 1) return false;
          const std::vector<uint32_t> got = window_pixels(observer, windows[0], width, height);
          if (got.size() != reference.size()) return false;
          worst = max_difference(got, reference, overlay, width);
          return worst <= tolerance;
        },
        timeout_ms);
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

// SIGTERM at any moment from the start, 200 times, under the X server: every run ends with
// status 0, and no window of ours is left on the display.
TEST_P(EndToEnd, ASigtermAtAnyMomentFromTheStartEndsWithStatusZeroAndLeavesNoWindow) {
  // Under qemu-user (a cross build's tests) the emulator starts first and keeps the
  // kernel's signal mask to itself, so the program's first instruction cannot be seen
  // blocking SIGTERM and an early SIGTERM meets the emulator; native builds run this.
  if (LB_EMULATED) GTEST_SKIP() << "the program runs under qemu-user here";
  std::mt19937 random(54321);
  std::uniform_int_distribution<int> delay_micros(0, 20000);
  std::string failures;
  for (int i = 0; i < 200; ++i) {
    const int delay = delay_micros(random);
    const int status = status_after_early_sigterm(LANTERNBOARD_PATH, delay);
    if (status != 0) {
      failures += ' ';
      failures += std::to_string(status) + " after " + std::to_string(delay) + " us;";
    }
  }
  EXPECT_EQ(failures, "") << "exit statuses other than 0";
  EXPECT_TRUE(eventually([&] { return lanternboard_windows(observer_).empty(); }, 2000))
      << "a window was left on the display";
}

// What the tests below do to the server: kill it as a crash would (its compositing manager
// goes with it), and start it again on the same display number.
class Restarts : public EndToEnd {
 protected:
  // The test's server on a number of its own: another test's -displayfd must not take the
  // number while this one's server is down.
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    stop_observing(&observer_);
    stop_child(&compositor_);
    stop_xvfb(&server_);
    std::string why;
    ASSERT_TRUE(start_xvfb_on_free_number(&server_, kWidth, kHeight, &why)) << why;
    if (GetParam().overlay) {
      ASSERT_TRUE(start_compositor(server_.display, &compositor_, &why)) << why;
    }
    ASSERT_TRUE(observe(server_.display, &observer_));
    setenv("DISPLAY", server_.display.c_str(), 1);
  }
  void kill_server() {
    stop_observing(&observer_);
    kill(server_.process.pid, SIGKILL);
    wait_child_exit(&server_.process, 5000);
    stop_child(&compositor_);
  }
  void restart_server(int width = kWidth, int height = kHeight) {
    std::string why;
    ASSERT_TRUE(restart_xvfb(&server_, width, height, &why)) << why;
    if (GetParam().overlay) {
      ASSERT_TRUE(start_compositor(server_.display, &compositor_, &why)) << why;
    }
    ASSERT_TRUE(observe(server_.display, &observer_));
  }
  // The window matches the reference within 2 s of the server being back.
  void expect_back_within_2s(const char* command, const char* what) {
    int worst = 0;
    const int tolerance = settle_on_reference(&worst, command, kWidth, kHeight, kBackWithinMs);
    EXPECT_LE(worst, tolerance) << what << ": the picture was not back within " << kBackWithinMs
                                << " ms (largest channel difference " << worst << ")";
  }
};

// The X server killed and started again on the same display number, the picture still and
// then with the ticker running: each time the picture is back, as rendered, within 2 s and
// without a command; one line says the display went and one that it is drawn on again.
TEST_P(Restarts, ServerKilledAndStartedAgainGetsThePictureBackWithin2s) {
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  std::string err;
  for (const char* command : {kStillCommand, kCommand}) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(send(program_, command));
    int worst = 0;
    const int tolerance = settle_on_reference(&worst, command);
    ASSERT_LE(worst, tolerance) << "the window never matched before the restart";
    kill_server();
    ASSERT_TRUE(drain_until_line(program_.err, &err, 5000)) << "the loss went unsaid";
    restart_server();
    expect_back_within_2s(command, command == kCommand ? "ticker" : "still");
  }
  kill(program_.process.pid, SIGTERM);
  EXPECT_EQ(wait_child_exit(&program_.process, 5000), 0);
  err += drain(program_.err);
  const std::string lost = "X11 output: lost the connection to display '" + server_.display + "'\n";
  const std::string back = "Now drawing on X11\n";
  EXPECT_EQ(err, lost + back + lost + back);
}

// A server that starts 3 s after the program: the program draws headless meanwhile (one
// line says why), and the picture appears within 2 s of the server, without a command.
TEST_P(Restarts, ServerStartedAfterTheProgramShowsThePictureWithin2s) {
  stop_observing(&observer_);
  stop_child(&compositor_);
  stop_xvfb(&server_);  // a display number that is free now, named by DISPLAY
  ASSERT_TRUE(hold_display_number(server_));  // but not for another test's server
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  std::string err;
  ASSERT_TRUE(drain_until_line(program_.err, &err, 5000));
  EXPECT_EQ(err, "X11 output: display '" + server_.display +
                     "': no server answers; drawing headless instead\n");
  ASSERT_TRUE(send(program_, kStillCommand));
  const timespec three_seconds{3, 0};
  nanosleep(&three_seconds, nullptr);
  restart_server();
  expect_back_within_2s(kStillCommand, "a server started later");
  err += drain(program_.err);
  EXPECT_EQ(err.substr(err.find('\n') + 1), "Now drawing on X11\n");
}

// A compositing manager that starts while the program already shows the preview: the
// window comes back as the overlay, showing the whole picture within 2 s, without a command.
TEST_P(Restarts, CompositorStartedUnderThePreviewShowsTheOverlayWithin2s) {
  if (!GetParam().overlay) GTEST_SKIP() << "only the overlay run has a compositing manager";
  stop_child(&compositor_);
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  ASSERT_TRUE(send(program_, kStillCommand));
  int worst = 0;
  const int preview = settle(observer_, false, &worst, kStillCommand, kWidth, kHeight, 10000);
  ASSERT_LE(worst, preview) << "the preview never matched";
  std::string why;
  ASSERT_TRUE(start_compositor(server_.display, &compositor_, &why)) << why;
  expect_back_within_2s(kStillCommand, "a compositing manager started later");
  const std::vector<xcb_window_t> windows = lanternboard_windows(observer_);
  ASSERT_EQ(windows.size(), 1u);
  const WindowFacts facts = window_facts(observer_, windows[0]);
  EXPECT_TRUE(facts.override_redirect);
  EXPECT_EQ(facts.depth, 32);
}

// A compositing manager that takes its selection while the program is opening its window
// (as one started together with its server does): the program is held by a server grab
// once its window exists but is not mapped yet, the test takes _NET_WM_CM_S0 meanwhile, and
// the window must still become the overlay. The test's owner composites nothing, so only
// the window's kind is checked; the pictures are the test above's.
TEST_P(Restarts, CompositorTakingItsSelectionDuringTheOpenStillBringsTheOverlay) {
  if (!GetParam().overlay) GTEST_SKIP() << "only the overlay run has a compositing manager";
  stop_child(&compositor_);
  xcb_connection_t* c = observer_.connection;
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  const xcb_atom_t selection = atom_named(c, "_NET_WM_CM_S0");
  bool seen = false;
  bool caught = false;
  // Polled far more often than eventually() does: the open makes only a few round trips
  // between creating the window and mapping it.
  const timespec start = monotonic_now();
  while (!seen && millis_since(start) < 10000) {
    xcb_grab_server(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const std::vector<xcb_window_t> windows = lanternboard_windows(observer_);
    seen = !windows.empty();
    caught = windows.size() == 1 && !window_facts(observer_, windows[0]).viewable;
    if (caught) {
      const xcb_window_t owner = xcb_generate_id(c);
      xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, observer_.screen->root, 0, 0, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
      xcb_set_selection_owner(c, owner, selection, XCB_CURRENT_TIME);
    }
    xcb_ungrab_server(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const timespec pause{0, 100 * 1000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_TRUE(seen) << "no lanternboard window";
  if (!caught) GTEST_SKIP() << "the program had mapped its window before the grab took hold";
  EXPECT_TRUE(eventually(
      [&] {
        const std::vector<xcb_window_t> windows = lanternboard_windows(observer_);
        if (windows.size() != 1) return false;
        const WindowFacts facts = window_facts(observer_, windows[0]);
        return facts.viewable && facts.override_redirect && facts.depth == 32;
      },
      kBackWithinMs))
      << "the compositing manager that came during the open went unnoticed: no overlay";
}

// A server in a crash loop, started and killed 20 times in 10 s: the program neither spins
// (little CPU) nor floods standard error (at most a line for each loss and each return,
// never the same line twice in a row), and once the server stays, the picture comes back
// (after the longest back-off).
TEST_P(Restarts, ACrashLoopingServerNeitherSpinsNorFloods) {
  if (GetParam().overlay) GTEST_SKIP() << "the preview run covers the retries";
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  ASSERT_TRUE(send(program_, kStillCommand));
  int worst = 0;
  const int tolerance = settle_on_reference(&worst, kStillCommand);
  ASSERT_LE(worst, tolerance);
  const double cpu_before = process_cpu_seconds(program_.process.pid);
  const timespec half_second{0, 500 * 1000 * 1000};
  for (int i = 0; i < 20; ++i) {
    kill_server();
    restart_server();
    nanosleep(&half_second, nullptr);
  }
  const double cpu = process_cpu_seconds(program_.process.pid) - cpu_before;
  EXPECT_LT(cpu, 1.0) << "the program used " << cpu << " s of CPU in 10 s of crash loop";
  worst = 255;
  const int back = settle_on_reference(&worst, kStillCommand, kWidth, kHeight, 8000);
  EXPECT_LE(worst, back) << "the picture did not come back once the server stayed";

  std::string err = drain(program_.err);
  size_t lines = 0;
  std::string previous;
  for (size_t at = 0; at < err.size();) {
    const size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    EXPECT_NE(line, previous) << "a line repeated back to back:\n" << err;
    previous = line;
    ++lines;
    at = end == std::string::npos ? err.size() : end + 1;
  }
  EXPECT_LE(lines, 2u * 20u + 2u) << err;
}

// A still picture without the clock costs no wake-ups: once drawn, the program sleeps in its
// one wait until something happens.
TEST_P(Restarts, AStillPictureCostsNoWakeUps) {
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  const char still[] = "0 0 0 5 1 1 ALERT\n";
  ASSERT_TRUE(send(program_, still));
  int worst = 0;
  const int tolerance = settle_on_reference(&worst, still);
  ASSERT_LE(worst, tolerance);
  const timespec settle_time{0, 300 * 1000 * 1000};
  nanosleep(&settle_time, nullptr);
  const long before = process_context_switches(program_.process.pid);
  const timespec two_seconds{2, 0};
  nanosleep(&two_seconds, nullptr);
  const long after = process_context_switches(program_.process.pid);
  ASSERT_GE(before, 0);
  EXPECT_EQ(after - before, 0) << "a still picture woke the program up";
}

// The X server ending under a running program (ticker on, so frames keep coming): one
// line on standard error, and the program goes on headless, still taking commands, until
// SIGTERM ends it with status 0. The open that 81 makes tries X11 again (one line: still
// no server), since the choice is made again at every open.
TEST_P(Restarts, ServerEndingMidRunLeavesTheProgramRunningHeadless) {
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

INSTANTIATE_TEST_SUITE_P(Modes, Restarts,
                         ::testing::Values(Mode{"Preview", false}, Mode{"Overlay", true}),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return std::string(mode.param.name);
                         });

// The screen resized through RandR (Xephyr, in a window on the test's Xvfb, since this Xvfb
// offers one size only): the picture is laid out again for the new size, exactly as
// lanternboard-render draws it at that size, within 2 s, in the same window; still, and
// with the ticker.
TEST_P(EndToEnd, ScreenResizedWithRandRIsLaidOutAgainWithin2s) {
  if (GetParam().overlay) GTEST_SKIP() << "the preview run covers the resize";
  if (!program_on_path("Xephyr")) GTEST_SKIP() << "Xephyr is not installed (Debian: xserver-xephyr)";
  XServer nested;
  std::string why;
  ASSERT_TRUE(start_xephyr(server_.display, kWidth, kHeight, &nested, &why)) << why;
  Observer inside;
  ASSERT_TRUE(observe(nested.display, &inside));
  setenv("DISPLAY", nested.display.c_str(), 1);
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  struct Step {
    const char* command;
    int width, height;
  } const steps[] = {{kStillCommand, 800, 600}, {kCommand, 640, 480}};
  int width = kWidth, height = kHeight;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(send(program_, step.command));
    int worst = 0;
    int tolerance = settle(inside, false, &worst, step.command, width, height, 10000);
    ASSERT_LE(worst, tolerance) << "no match before the resize";
    const std::vector<xcb_window_t> before = lanternboard_windows(inside);
    ASSERT_TRUE(set_screen_size(inside, step.width, step.height));
    width = step.width;
    height = step.height;
    tolerance = settle(inside, false, &worst, step.command, width, height, 2000);
    EXPECT_LE(worst, tolerance) << "not laid out again for " << width << " x " << height
                                << " within 2 s (largest channel difference " << worst << ")";
    // The same window, resized: what it showed stayed until the new frame came.
    EXPECT_EQ(lanternboard_windows(inside), before);
  }
  stop_program(&program_);
  stop_observing(&inside);
  stop_xvfb(&nested);
}

INSTANTIATE_TEST_SUITE_P(Modes, EndToEnd,
                         ::testing::Values(Mode{"Preview", false}, Mode{"Overlay", true}),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return std::string(mode.param.name);
                         });

}  // namespace
