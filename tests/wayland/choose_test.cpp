// display_choose with WAYLAND_DISPLAY: Wayland first when it names a compositor with
// layer-shell, else one line and the next output in the order (X11, then headless).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "display/display.h"
#include "tests/support/choose.h"
#include "tests/wayland/compositor.h"
#include "tests/x11/xserver.h"

namespace {

// Runs sway, weston and Xvfb side by side and checks, for several settings of WAYLAND_DISPLAY and
// DISPLAY, which output choose_and_open picks, at what size and with what message. Sway, Xvfb and
// the headless output get different sizes, so the width and height show which one was really
// opened. The servers are started once and shared by the table's rows; a row sets its variables,
// opens the output, presents one frame and closes it before the next row begins.
constexpr int kSwayWidth = 320;
constexpr int kSwayHeight = 200;
constexpr int kXWidth = 400;
constexpr int kXHeight = 300;
constexpr int kHeadlessWidth = 64;
constexpr int kHeadlessHeight = 48;

TEST(WaylandChoose, WaylandWhenItsCompositorHasLayerShellElseTheNextOutput) {
  // All three programs are checked before any is started, so a skip leaves no process behind.
  for (const char* program : {"sway", "weston", "Xvfb"}) {
    if (!program_on_path(program)) {
      GTEST_SKIP() << program << " is not installed (Debian: sway, weston, xvfb)";
    }
  }
  std::string why;
  Compositor sway, weston;
  XServer xserver;
  ASSERT_TRUE(start_sway(&sway, kSwayWidth, kSwayHeight, &why)) << why;
  ASSERT_TRUE(start_weston(&weston, &why)) << why;
  ASSERT_TRUE(start_xvfb(&xserver, kXWidth, kXHeight, {}, &why)) << why;
  // No server dictates a size to the headless output, so it is set here, before the rows that
  // expect 64 x 48.
  display_headless_set_size(kHeadlessWidth, kHeadlessHeight);
  display_headless_set_pacing(false);

  // Absolute socket paths, so that one XDG_RUNTIME_DIR need not hold them all.
  const std::string at_sway = sway.runtime_dir + "/" + sway.socket;
  const std::string at_weston = weston.runtime_dir + "/" + weston.socket;
  const std::string at_nothing = sway.runtime_dir + "/no-compositor-here";
  const std::string empty;
  const std::string x = xserver.display;

  struct Case {
    const char* what;
    const std::string* wayland;  // null: unset
    const std::string* display;
    const char* output;
    int32_t width, height;
    std::string err;
  };
  // The end of the message depends on DISPLAY: "trying X11 next" when it is set, "drawing headless
  // instead" when it is not. An empty err demands silence.
  const std::vector<Case> cases = {
      {"neither set", nullptr, nullptr, "headless", kHeadlessWidth, kHeadlessHeight, ""},
      {"WAYLAND_DISPLAY empty", &empty, nullptr, "headless", kHeadlessWidth, kHeadlessHeight, ""},
      {"WAYLAND_DISPLAY names nothing", &at_nothing, nullptr, "headless", kHeadlessWidth,
       kHeadlessHeight,
       "Wayland output: compositor '" + at_nothing +
           "': no compositor answers (No such file or directory); drawing headless instead\n"},
      {"compositor without layer-shell", &at_weston, nullptr, "headless", kHeadlessWidth,
       kHeadlessHeight,
       "Wayland output: compositor '" + at_weston +
           "': no layer-shell (zwlr_layer_shell_v1); drawing headless instead\n"},
      {"without layer-shell, X11 set", &at_weston, &x, "x11", kXWidth, kXHeight,
       "Wayland output: compositor '" + at_weston +
           "': no layer-shell (zwlr_layer_shell_v1); trying X11 next\n"},
      {"sway", &at_sway, nullptr, "wayland", kSwayWidth, kSwayHeight, ""},
      {"sway and X11 both set", &at_sway, &x, "wayland", kSwayWidth, kSwayHeight, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are set or unset in every row, so nothing carries over from the row before.
    set_or_unset("WAYLAND_DISPLAY", c.wayland);
    set_or_unset("DISPLAY", c.display);
    const auto [output, opened, width, height, err] = choose_and_open();
    ASSERT_TRUE(opened);
    EXPECT_STREQ(output->name, c.output);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(err, c.err);
    // The frame is sized from what was opened, not from the table, so it fits the output even when
    // a size check above has failed.
    const std::vector<uint32_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height),
                                      0x80402010u);
    EXPECT_TRUE(display_present_whole(output, frame.data(), width, height));
    output->close();
  }
  stop_xvfb(&xserver);
  stop_compositor(&weston);
  stop_compositor(&sway);
}

}  // namespace
