// The X11 output driven through its three functions with synthetic frames, each test
// against its own Xvfb, looked at through a second connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "display/x11.h"
#include "tests/x11/xserver.h"

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;

// Premultiplied ARGB words as the surface holds them.
constexpr uint32_t kTransparent = 0x00000000;
constexpr uint32_t kOpaqueRed = 0xffff0000;
constexpr uint32_t kHalfWhite = 0x80808080;   // white at alpha 128
constexpr uint32_t kBandBlack = 0xb3000000;   // the ticker band: black at 0.7
constexpr uint32_t kBoxGrey = 0xe62e2e2e;     // the boxes: 51, 51, 51 at 0.9

struct Area {
  int x0, y0, x1, y1;  // window pixels, y down, half-open
  uint32_t pixel;
};

// A frame with the overlays' own kinds of pixels, laid out so that a flipped or shifted
// image cannot match: nothing is symmetric and the red square touches the top rows.
std::vector<uint32_t> synthetic_frame(int width, int height) {
  const Area areas[] = {
      {10, 0, 50, 20, kOpaqueRed},
      {width / 4, height / 3, width / 2, height / 2, kHalfWhite},
      {0, height - height / 6, width, height, kBandBlack},
      {width - 90, 20, width - 10, 80, kBoxGrey},
  };
  std::vector<uint32_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height),
                              kTransparent);
  for (const Area& a : areas) {
    for (int y = a.y0; y < a.y1; ++y) {
      for (int x = a.x0; x < a.x1; ++x) frame[static_cast<size_t>(y) * width + x] = a.pixel;
    }
  }
  // Every alpha level once, of a mid grey, across a strip under the middle.
  for (int y = height / 2 + 10; y < height / 2 + 30; ++y) {
    for (uint32_t alpha = 0; alpha < 256; ++alpha) {
      const uint32_t c = alpha / 2;
      frame[static_cast<size_t>(y) * width + alpha] = alpha << 24 | c << 16 | c << 8 | c;
    }
  }
  return frame;
}

// The preview's pixel: the premultiplied frame pixel over the opaque checkerboard grey,
// worked out in floating point so that it does not share the output's integer shortcut.
uint32_t over_checkerboard(uint32_t pixel, int x, int y) {
  const bool first = ((x / kPreviewCheckerSize) + (y / kPreviewCheckerSize)) % 2 == 0;
  const double grey = first ? kPreviewCheckerGrey0 : kPreviewCheckerGrey1;
  const double alpha = (pixel >> 24) / 255.0;
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double c = ((pixel >> shift) & 0xff) + grey * (1.0 - alpha);
    out |= static_cast<uint32_t>(std::lround(std::fmin(c, 255.0))) << shift;
  }
  return out;
}

// Counts pixels that differ and reports the first, so a failure says where.
int count_mismatches(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                     uint32_t mask, int width, std::string* first) {
  int bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if ((got[i] & mask) == (want[i] & mask)) continue;
    if (bad++ == 0) {
      char line[96];
      std::snprintf(line, sizeof line, "first at x %d y %d: got %08x want %08x",
                    static_cast<int>(i % width), static_cast<int>(i / width), got[i] & mask,
                    want[i] & mask);
      *first = line;
    }
  }
  return bad;
}

class X11OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian: xvfb)";
  }
  void TearDown() override {
    display_x11()->close();
    stop_observing(&observer_);
    stop_child(&compositor_);
    stop_xvfb(&server_);
  }

  // Starts the server, points DISPLAY at it and connects the observer.
  void start_server(int width, int height, const std::vector<std::string>& args = {}) {
    std::string why;
    ASSERT_TRUE(start_xvfb(&server_, width, height, args, &why)) << why;
    setenv("DISPLAY", server_.display.c_str(), 1);
    ASSERT_TRUE(observe(server_.display, &observer_));
  }
  void start_compositor_or_skip() {
    if (!program_on_path("xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (Debian: xcompmgr)";
    std::string why;
    ASSERT_TRUE(start_compositor(server_.display, &compositor_, &why)) << why;
  }
  xcb_window_t only_window() {
    const std::vector<xcb_window_t> windows = lanternboard_windows(observer_);
    return windows.size() == 1 ? windows[0] : XCB_NONE;
  }

  XServer server_;
  Child compositor_;
  Observer observer_;
};

// Without a compositor: a normal window of the screen's size with the frame over the
// checkerboard, through shared memory and, without it, through PutImage bands (the large
// screen needs more than one request of the 16 MiB maximum).
struct PreviewCase {
  const char* name;
  int width, height;
  std::vector<std::string> xvfb_args;
};

TEST_F(X11OutputTest, PreviewWindowShowsTheFrameOverTheCheckerboard) {
  const PreviewCase cases[] = {
      {"shared memory", kWidth, kHeight, {}},
      {"PutImage in bands", 2400, 1800, {"-extension", "MIT-SHM"}},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.width, c.height, c.xvfb_args);
    int32_t width = 0, height = 0;
    ASSERT_TRUE(display_x11()->open(&width, &height));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);

    const xcb_window_t window = only_window();
    ASSERT_NE(window, static_cast<xcb_window_t>(XCB_NONE));
    const WindowFacts facts = window_facts(observer_, window);
    EXPECT_TRUE(facts.viewable);
    EXPECT_FALSE(facts.override_redirect);
    EXPECT_EQ(facts.depth, 24);
    EXPECT_EQ(facts.width, c.width);
    EXPECT_EQ(facts.height, c.height);
    EXPECT_EQ(facts.net_wm_name, "lanternboard");

    const std::vector<uint32_t> frame = synthetic_frame(width, height);
    ASSERT_TRUE(display_present_whole(display_x11(), frame.data(), width, height));
    std::vector<uint32_t> want(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) {
      want[i] = over_checkerboard(frame[i], static_cast<int>(i % width), static_cast<int>(i / width));
    }
    const std::vector<uint32_t> got = window_pixels(observer_, window, width, height);
    ASSERT_EQ(got.size(), want.size());
    std::string first;
    EXPECT_EQ(count_mismatches(got, want, 0x00ffffff, width, &first), 0) << first;

    display_x11()->close();
    stop_observing(&observer_);
    stop_xvfb(&server_);
  }
}

// Only the damage is sent: after a whole frame, a second frame that differs everywhere is
// presented with two damage rectangles, and the window shows the new frame only there, the
// old one elsewhere. (The overlay's PutImage sends whole rows straight from the frame, so
// there the new frame shows across the rows the rectangles span.)
struct DamageCase {
  const char* name;
  bool overlay;
  std::vector<std::string> xvfb_args;
  bool whole_rows;
};

TEST_F(X11OutputTest, PresentSendsOnlyTheDamage) {
  const DamageCase cases[] = {
      {"preview, shared memory", false, {}, false},
      {"preview, PutImage", false, {"-extension", "MIT-SHM"}, false},
      {"overlay, shared memory", true, {}, false},
      {"overlay, PutImage", true, {"-extension", "MIT-SHM"}, true},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(kWidth, kHeight, c.xvfb_args);
    if (c.overlay) start_compositor_or_skip();
    int32_t width = 0, height = 0;
    ASSERT_TRUE(display_x11()->open(&width, &height));
    const xcb_window_t window = only_window();
    ASSERT_NE(window, static_cast<xcb_window_t>(XCB_NONE));
    const std::vector<uint32_t> first = synthetic_frame(width, height);
    ASSERT_TRUE(display_present_whole(display_x11(), first.data(), width, height));
    const std::vector<uint32_t> second(first.size(), 0xff204060u);
    const DisplayRect damage[2] = {{30, 40, 100, 50}, {250, 200, 120, 60}};
    ASSERT_TRUE(display_x11()->present(second.data(), width, height, damage, 2));
    std::vector<uint32_t> want(first.size());
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        bool inside = false;
        for (const DisplayRect& r : damage) {
          const bool rows = y >= r.y && y < r.y + r.height;
          inside = inside || (rows && (c.whole_rows || (x >= r.x && x < r.x + r.width)));
        }
        const uint32_t p = (inside ? second : first)[static_cast<size_t>(y) * width + x];
        want[static_cast<size_t>(y) * width + x] = c.overlay ? p : over_checkerboard(p, x, y);
      }
    }
    const std::vector<uint32_t> got = window_pixels(observer_, window, width, height);
    ASSERT_EQ(got.size(), want.size());
    std::string where;
    EXPECT_EQ(count_mismatches(got, want, c.overlay ? 0xffffffffu : 0x00ffffffu, width, &where), 0)
        << where;
    display_x11()->close();
    stop_observing(&observer_);
    stop_child(&compositor_);
    stop_xvfb(&server_);
  }
}

// With a compositor: an override-redirect ARGB window above the others, taking no input,
// holding the frame's premultiplied words unchanged.
TEST_F(X11OutputTest, OverlayWindowWithACompositorHoldsTheFrameItself) {
  start_server(kWidth, kHeight);
  start_compositor_or_skip();
  int32_t width = 0, height = 0;
  ASSERT_TRUE(display_x11()->open(&width, &height));
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);

  const xcb_window_t window = only_window();
  ASSERT_NE(window, static_cast<xcb_window_t>(XCB_NONE));
  const WindowFacts facts = window_facts(observer_, window);
  EXPECT_TRUE(facts.viewable);
  EXPECT_TRUE(facts.override_redirect);
  EXPECT_EQ(facts.depth, 32);
  EXPECT_EQ(facts.width, kWidth);
  EXPECT_EQ(facts.height, kHeight);
  EXPECT_EQ(facts.input_rectangles, 0) << "clicks must pass through";
  EXPECT_EQ(stacking_index(observer_, window), root_child_count(observer_) - 1)
      << "the overlay is the topmost window";

  const std::vector<uint32_t> frame = synthetic_frame(width, height);
  ASSERT_TRUE(display_present_whole(display_x11(), frame.data(), width, height));
  const std::vector<uint32_t> got = window_pixels(observer_, window, width, height);
  ASSERT_EQ(got.size(), frame.size());
  std::string first;
  EXPECT_EQ(count_mismatches(got, frame, 0xffffffff, width, &first), 0) << first;
}

// A window mapped above the overlay is noticed from the server's events alone: the
// program's wait on the output's watches wakes, and service raises the overlay again (at
// most once a second after the last raise, so the output asks for a shorter wait until
// then). Through the chooser, as the program opens it.
TEST_F(X11OutputTest, AWindowMappedAboveTheOverlayMakesServiceRaiseIt) {
  start_server(kWidth, kHeight);
  start_compositor_or_skip();
  unsetenv("WAYLAND_DISPLAY");  // Wayland comes first in the chooser
  const DisplayOutput* output = display_choose();
  int32_t width = 0, height = 0;
  ASSERT_TRUE(output->open(&width, &height));
  ASSERT_STREQ(output->name, "x11");
  const std::vector<uint32_t> frame = synthetic_frame(width, height);
  ASSERT_TRUE(display_present_whole(output, frame.data(), width, height));
  const xcb_window_t window = only_window();
  ASSERT_NE(window, static_cast<xcb_window_t>(XCB_NONE));
  // Nothing to do while nothing happens: no deadline, and a wait that times out.
  EXPECT_EQ(output->service(), kDisplayEventNone);
  EXPECT_EQ(output->wait_millis(), -1);
  DisplayWatch watches[kDisplayMaxWatches];
  const int32_t count = output->watches(watches, kDisplayMaxWatches);
  ASSERT_GE(count, 1);
  const auto wait = [&](int timeout_ms) {
    pollfd fds[kDisplayMaxWatches];
    for (int32_t i = 0; i < count; ++i) fds[i] = pollfd{watches[i].fd, watches[i].events, 0};
    const int32_t deadline = output->wait_millis();
    return poll(fds, static_cast<nfds_t>(count),
                deadline >= 0 && deadline < timeout_ms ? deadline : timeout_ms);
  };
  EXPECT_EQ(wait(200), 0) << "a still overlay with nothing happening woke up";

  xcb_connection_t* c = observer_.connection;
  const xcb_window_t later = xcb_generate_id(c);
  const uint32_t override_redirect = 1;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, later, observer_.screen->root, 0, 0, 50, 50, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, observer_.screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
  xcb_map_window(c, later);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the map is done
  ASSERT_GT(stacking_index(observer_, later), stacking_index(observer_, window));

  // Waits and services as the program's loop makes them, for at most 2 s.
  EXPECT_TRUE(eventually(
      [&] {
        wait(100);
        output->service();
        return stacking_index(observer_, window) == root_child_count(observer_) - 1;
      },
      2000))
      << "the overlay was not raised above the later window";
  output->close();
}

// A compositor on a server without depth-32 visuals (Composite off, the selection owned
// by the test itself): one line on standard error, and the preview instead.
TEST_F(X11OutputTest, CompositorWithoutArgbVisualFallsBackToThePreview) {
  start_server(kWidth, kHeight, {"-extension", "Composite"});
  ASSERT_TRUE(pretend_compositor(observer_));
  testing::internal::CaptureStderr();
  int32_t width = 0, height = 0;
  const bool opened = display_x11()->open(&width, &height);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened);
  EXPECT_EQ(err, "X11 output: display '" + server_.display +
                     "' has a compositing manager but no 32-bit visual with input shapes; "
                     "showing a preview window instead\n");
  const WindowFacts facts = window_facts(observer_, only_window());
  EXPECT_FALSE(facts.override_redirect);
  EXPECT_EQ(facts.depth, 24);
}

// close takes the window off the server at once, and the next open (81, or the periodic
// reopen) brings a new one, in both modes.
TEST_F(X11OutputTest, CloseRemovesTheWindowAndOpenBringsItBack) {
  start_server(kWidth, kHeight);
  for (const bool with_compositor : {false, true}) {
    SCOPED_TRACE(with_compositor ? "overlay" : "preview");
    if (with_compositor) start_compositor_or_skip();
    const std::vector<uint32_t> frame = synthetic_frame(kWidth, kHeight);
    for (int round = 0; round < 2; ++round) {
      int32_t width = 0, height = 0;
      ASSERT_TRUE(display_x11()->open(&width, &height));
      ASSERT_EQ(lanternboard_windows(observer_).size(), 1u);
      EXPECT_EQ(window_facts(observer_, only_window()).override_redirect, with_compositor);
      ASSERT_TRUE(display_present_whole(display_x11(), frame.data(), width, height));
      display_x11()->close();
      EXPECT_TRUE(lanternboard_windows(observer_).empty());
    }
    display_x11()->close();  // a second close is harmless
  }
}

// The user closing the preview does not end anything: presenting goes on (into no window)
// and the next open shows the window again.
TEST_F(X11OutputTest, PreviewClosedByTheUserComesBackAtTheNextOpen) {
  start_server(kWidth, kHeight);
  int32_t width = 0, height = 0;
  ASSERT_TRUE(display_x11()->open(&width, &height));
  const xcb_window_t window = only_window();
  ASSERT_NE(window, static_cast<xcb_window_t>(XCB_NONE));
  send_delete_window(observer_, window);

  const std::vector<uint32_t> frame = synthetic_frame(width, height);
  bool presented = true;
  EXPECT_TRUE(eventually(
      [&] {
        presented = presented && display_present_whole(display_x11(), frame.data(), width, height);
        return lanternboard_windows(observer_).empty();
      },
      5000));
  EXPECT_TRUE(presented);
  EXPECT_TRUE(display_present_whole(display_x11(), frame.data(), width, height));

  display_x11()->close();
  ASSERT_TRUE(display_x11()->open(&width, &height));
  EXPECT_EQ(lanternboard_windows(observer_).size(), 1u);
}

// The server going away mid-run: one line on standard error, present false, no crash
// (no SIGPIPE, no X error turned fatal), and close afterwards is harmless.
TEST_F(X11OutputTest, ServerKilledMidRunMakesPresentFalse) {
  start_server(kWidth, kHeight);
  int32_t width = 0, height = 0;
  ASSERT_TRUE(display_x11()->open(&width, &height));
  const std::vector<uint32_t> frame = synthetic_frame(width, height);
  ASSERT_TRUE(display_present_whole(display_x11(), frame.data(), width, height));

  stop_observing(&observer_);
  kill(server_.process.pid, SIGKILL);
  ASSERT_EQ(wait_child_exit(&server_.process, 5000), -1);  // killed, so no exit status
  ASSERT_EQ(server_.process.pid, -1) << "Xvfb did not die";

  testing::internal::CaptureStderr();
  const bool presented = display_present_whole(display_x11(), frame.data(), width, height);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(presented);
  EXPECT_NE(err.find("lost the connection to display '" + server_.display + "'"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  display_x11()->close();
}

// The server dying while present is still inside sending a frame: the server is stopped
// first so that the frame (PutImage, 17 MB) fills the socket and present waits on it when
// the server is killed. present must come back, say so, and return false; SIGPIPE keeps
// its default action throughout, so a write into the dead socket would end the test.
TEST_F(X11OutputTest, ServerDyingWhileAFrameIsSentMakesPresentFalse) {
  start_server(2400, 1800, {"-extension", "MIT-SHM"});
  int32_t width = 0, height = 0;
  ASSERT_TRUE(display_x11()->open(&width, &height));
  const std::vector<uint32_t> frame = synthetic_frame(width, height);
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default action";

  stop_observing(&observer_);
  kill(server_.process.pid, SIGSTOP);
  const pid_t server_pid = server_.process.pid;
  std::thread killer([server_pid] {
    const timespec wait{0, 300 * 1000 * 1000};
    nanosleep(&wait, nullptr);
    kill(server_pid, SIGKILL);
  });
  testing::internal::CaptureStderr();
  const bool presented = display_present_whole(display_x11(), frame.data(), width, height);
  const std::string err = testing::internal::GetCapturedStderr();
  killer.join();
  EXPECT_FALSE(presented);
  EXPECT_NE(err.find("lost the connection"), std::string::npos) << err;
}

// An open that cannot work says why in one line and leaves nothing behind.
TEST_F(X11OutputTest, OpenWithoutAServerSaysWhyInOneLine) {
  struct Case {
    const char* display;
    const char* reason;
  };
  const Case cases[] = {
      {"", "X11 output: DISPLAY is not set"},
      {":5999", "X11 output: display ':5999': no server answers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    setenv("DISPLAY", c.display, 1);
    char reason[256] = "untouched";
    int32_t width = -1, height = -1;
    EXPECT_FALSE(x11_open_with_reason(&width, &height, reason, sizeof reason));
    EXPECT_STREQ(reason, c.reason);
    EXPECT_EQ(width, -1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(display_x11()->open(&width, &height));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.reason) + "\n");
    EXPECT_FALSE(display_x11()->present(nullptr, 0, 0, nullptr, 0));
  }
}

}  // namespace
