// drawkit's surface operations and shapes over the headless output: what a frame shows,
// clipping, rectangles a command can make degenerate or huge, the end-of-frame error
// check, outputs that fail, and the headless output's pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "display/display.h"
#include "drawkit/drawkit.h"

namespace {

constexpr int32_t kW = 320;
constexpr int32_t kH = 180;

// Pixel at column x and user row y (row 0 at the bottom) of the last presented frame.
uint32_t shown(int32_t x, int32_t y) {
  int32_t w = 0, h = 0;
  const uint32_t* frame = display_headless_last_frame(&w, &h);
  if (frame == nullptr) return 0xDEADBEEFu;
  return frame[static_cast<size_t>(h - 1 - y) * w + x];
}

int64_t shown_painted() {
  int32_t w = 0, h = 0;
  const uint32_t* frame = display_headless_last_frame(&w, &h);
  int64_t n = 0;
  for (int64_t i = 0; frame != nullptr && i < int64_t{w} * h; ++i) n += frame[i] != 0 ? 1 : 0;
  return n;
}

class Surface : public testing::Test {
 protected:
  void SetUp() override {
    display_headless_set_size(kW, kH);
    display_headless_set_pacing(false);
    drawkit_use_output(display_headless());
    init(&width, &height);
  }
  void TearDown() override {
    finish();
    drawkit_use_output(nullptr);
  }
  void begin() {
    Start(width, height);
    BackgroundRGB(0, 0, 0, 0.0f);
  }
  int32_t width = 0, height = 0;
};

TEST_F(Surface, OpensAtTheOutputSizeAndShowsWhatWasDrawn) {
  EXPECT_EQ(width, kW);
  EXPECT_EQ(height, kH);
  EXPECT_EQ(vg_surface_width(), kW);
  const uint64_t before = display_headless_frames_presented();
  begin();
  Fill(51, 51, 51, 0.9f);
  Rect(10, 20, 30, 40);
  End();
  EXPECT_EQ(display_headless_frames_presented(), before + 1);
  int32_t w = 0, h = 0;
  EXPECT_EQ(display_headless_last_frame(&w, &h), vg_surface_pixels());  // no copy
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  EXPECT_EQ(shown(10, 20), 0xE62E2E2Eu);
  EXPECT_EQ(shown(39, 59), 0xE62E2E2Eu);
  EXPECT_EQ(shown(40, 59), 0u);
  EXPECT_EQ(shown(9, 20), 0u);
  EXPECT_EQ(shown_painted(), 30 * 40);

  // The next frame clears it again.
  begin();
  End();
  EXPECT_EQ(shown_painted(), 0);
}

TEST_F(Surface, StartResetsMatrixAndPaints) {
  begin();
  Fill(255, 0, 0, 1.0f);
  vgTranslate(100, 50);
  vgSetf(VG_STROKE_LINE_WIDTH, 5.0f);
  Start(width, height);
  Rect(0, 0, 2, 2);
  End();
  EXPECT_EQ(shown(0, 0), 0xFF000000u);  // opaque black at the origin: identity, black paint
  EXPECT_EQ(shown(100, 50), 0u);
  EXPECT_EQ(vgGetf(VG_STROKE_LINE_WIDTH), 0.0f);
}

TEST_F(Surface, ClipRectLimitsShapesAndBackgroundUntilClipEnd) {
  begin();
  Fill(255, 255, 255, 1.0f);
  Rect(0, 0, kW, kH);
  ClipRect(10, 10, 50, 20);
  BackgroundRGB(0, 0, 0, 0.0f);  // clears only the clip rectangle
  Fill(0, 0, 255, 1.0f);
  Roundrect(-100, -100, 1000, 1000, 10, 10);  // paints only the clip rectangle
  End();
  EXPECT_EQ(shown(10, 10), 0xFF0000FFu);
  EXPECT_EQ(shown(59, 29), 0xFF0000FFu);
  EXPECT_EQ(shown(60, 29), 0xFFFFFFFFu);
  EXPECT_EQ(shown(9, 10), 0xFFFFFFFFu);

  begin();
  EXPECT_EQ(vgGeti(VG_SCISSORING), VG_TRUE);  // clipping lasts until ClipEnd
  ClipEnd();
  BackgroundRGB(0, 0, 0, 0.0f);
  Fill(0, 255, 0, 1.0f);
  Rect(0, 0, kW, kH);
  End();
  EXPECT_EQ(shown_painted(), int64_t{kW} * kH);
}

TEST_F(Surface, DegenerateAndHugeShapesDrawSafelyWithoutError) {
  const VGfloat nan = std::numeric_limits<VGfloat>::quiet_NaN();
  const VGfloat inf = std::numeric_limits<VGfloat>::infinity();
  struct Case {
    const char* name;
    VGfloat x, y, w, h, arc_w, arc_h;
    bool round;
    int64_t painted;  // -1: any
  };
  const Case cases[] = {
      {"negative width (a ticker band of a negative band_width)", 10, 10, -50, 99, 0, 0, false, 0},
      {"negative height", 10, 10, 50, -1, 0, 0, false, 0},
      {"zero width", 10, 10, 0, 10, 0, 0, false, 0},
      {"negative rounded", 10, 10, -50, 20, 5, 5, true, 0},
      {"not a number", nan, 10, 50, 20, 0, 0, false, 0},
      {"infinite width", 0, 10, inf, 20, 0, 0, false, 0},
      {"NaN arcs", 10, 10, 50, 20, nan, 3, true, 0},
      {"ticker band at x -2^31, 2^32 wide", -2147483648.0f, 0, 4294967296.0f, 99, 0, 0, false, int64_t{kW} * 99},
      {"band far right", 2147483647.0f, 0, 2147483647.0f, 99, 0, 0, false, 0},
      {"huge arcs are clamped", 0, 0, 1e9f, 1e9f, 1e30f, 1e30f, true, -1},
      {"negative arcs give corners of 0", 5, 5, 10, 10, -4, -4, true, 100},
  };
  for (const Case& c : cases) {
    begin();
    Fill(255, 255, 255, 1.0f);
    const auto start = std::chrono::steady_clock::now();
    if (c.round) {
      Roundrect(c.x, c.y, c.w, c.h, c.arc_w, c.arc_h);
    } else {
      Rect(c.x, c.y, c.w, c.h);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(vgGetError(), VG_NO_ERROR) << c.name;  // End would otherwise end the process
    End();
    if (c.painted >= 0) {
      EXPECT_EQ(shown_painted(), c.painted) << c.name;
    }
    EXPECT_LT(ms, 500.0) << c.name;  // guards against a walk over billions of pixels
  }
  // Clip rectangles of any integers.
  const VGint big = std::numeric_limits<VGint>::max();
  const VGint small = std::numeric_limits<VGint>::min();
  const VGint clips[][4] = {{small, small, big, big}, {big, big, big, big}, {0, 0, -5, 10}, {small, 0, big, 10}};
  for (const auto& clip : clips) {
    begin();
    ClipRect(clip[0], clip[1], clip[2], clip[3]);
    Fill(255, 255, 255, 1.0f);
    Rect(0, 0, kW, kH);
    ClipEnd();
    EXPECT_EQ(vgGetError(), VG_NO_ERROR);
    End();
    EXPECT_EQ(shown_painted(), 0);
  }
}

TEST_F(Surface, EndWithAPendingDrawingErrorEndsTheProcess) {
  begin();
  vgDrawPath(0x12345678u, VG_FILL_PATH);  // a handle that names nothing
  EXPECT_EXIT(End(), testing::ExitedWithCode(1), "^Drawing error: VG_BAD_HANDLE_ERROR\n$");
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);  // in this process it is still pending
}

TEST_F(Surface, ReopeningGivesFreshHandlesAndTheSameCounts) {
  const VGint open_paths = vg_live_path_count();
  const VGPath glyph = SansTypeface.glyphPaths[33];  // 'A'
  EXPECT_NE(glyph, VG_INVALID_HANDLE);
  finish();
  finish();  // harmless when closed
  EXPECT_EQ(vg_surface_pixels(), nullptr);
  EXPECT_EQ(display_headless_last_frame(nullptr, nullptr), nullptr);
  Start(width, height);  // drawing calls while closed do nothing and crash nothing
  Rect(0, 0, 10, 10);
  End();
  init(&width, &height);
  EXPECT_EQ(vg_live_path_count(), open_paths);
  EXPECT_NE(SansTypeface.glyphPaths[33], glyph);
  begin();
  vgDrawPath(glyph, VG_FILL_PATH);  // the stale handle of the last open
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
  End();
}

// An output that opens at 64 x 48 and goes away at its first present.
int g_failing_closes = 0;
bool failing_open(int32_t* w, int32_t* h) {
  *w = 64;
  *h = 48;
  return true;
}
bool failing_present(const uint32_t*, int32_t, int32_t, const DisplayRect*, int32_t) {
  std::fputs("test output: gone\n", stderr);
  return false;
}
void failing_close() { ++g_failing_closes; }
const DisplayOutput kFailing{"failing", failing_open, failing_present, failing_close};

bool refusing_open(int32_t*, int32_t*) {
  std::fputs("test output: cannot open\n", stderr);
  return false;
}
const DisplayOutput kRefusing{"refusing", refusing_open, failing_present, failing_close};

bool too_big_open(int32_t* w, int32_t* h) {
  *w = 20000;
  *h = 10;
  return true;
}
const DisplayOutput kTooBig{"too big", too_big_open, failing_present, failing_close};

TEST(SurfaceOutputs, PresentFailingSwitchesToHeadlessAtTheSameSize) {
  display_headless_set_pacing(false);
  drawkit_use_output(&kFailing);
  int32_t w = 0, h = 0;
  init(&w, &h);
  ASSERT_EQ(w, 64);
  Start(w, h);
  BackgroundRGB(255, 0, 0, 1.0f);
  testing::internal::CaptureStderr();
  End();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "test output: gone\n");
  EXPECT_EQ(g_failing_closes, 1);
  int32_t fw = 0, fh = 0;
  const uint32_t* frame = display_headless_last_frame(&fw, &fh);
  ASSERT_NE(frame, nullptr);  // that very frame went to the headless output
  EXPECT_EQ(fw, 64);
  EXPECT_EQ(fh, 48);
  EXPECT_EQ(frame[0], 0xFFFF0000u);
  const uint64_t before = display_headless_frames_presented();
  Start(w, h);
  End();
  EXPECT_EQ(display_headless_frames_presented(), before + 1);
  finish();
  // Not for the rest of the run: the next open goes to the output again (which here goes
  // away again at its present, and the frame again reaches headless).
  init(&w, &h);
  EXPECT_EQ(w, 64);
  Start(w, h);
  BackgroundRGB(0, 255, 0, 1.0f);
  testing::internal::CaptureStderr();
  End();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "test output: gone\n");
  EXPECT_EQ(g_failing_closes, 2);
  frame = display_headless_last_frame(nullptr, nullptr);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame[0], 0xFF00FF00u);
  finish();
  drawkit_use_output(nullptr);
}

// An output whose service reports what the test scripts, and which counts its presents
// and the rectangles of the last one.
DisplayEvent g_scripted = kDisplayEventNone;
int g_scripted_presents = 0;
DisplayRect g_scripted_damage{};
bool scripted_open(int32_t* w, int32_t* h) {
  *w = 32;
  *h = 16;
  return true;
}
bool scripted_present(const uint32_t*, int32_t, int32_t, const DisplayRect* damage, int32_t count) {
  ++g_scripted_presents;
  g_scripted_damage = count == 1 ? damage[0] : DisplayRect{};
  return true;
}
void scripted_close() {}
int32_t scripted_watches(DisplayWatch* watches, int32_t) {
  watches[0] = DisplayWatch{7, POLLIN};
  return 1;
}
DisplayEvent scripted_service() {
  const DisplayEvent event = g_scripted;
  g_scripted = kDisplayEventNone;
  if (event == kDisplayEventLost) std::fputs("scripted output: gone\n", stderr);
  return event;
}
int32_t scripted_wait_millis() { return 250; }
const DisplayOutput kScripted{"scripted",       scripted_open,    scripted_present, scripted_close,
                              scripted_watches, scripted_service, scripted_wait_millis};
// The same, following a new size in place.
int g_scripted_width = 0;
bool scripted_resize(int32_t* w, int32_t* h) {
  *w = 48;
  *h = 24;
  return true;
}
bool sized_present(const uint32_t* pixels, int32_t w, int32_t h, const DisplayRect* damage,
                   int32_t count) {
  g_scripted_width = w;
  return scripted_present(pixels, w, h, damage, count);
}
const DisplayOutput kResizing{"resizing",       scripted_open,    sized_present,        scripted_close,
                              scripted_watches, scripted_service, scripted_wait_millis, scripted_resize};

// What the output's service finds reaches the caller: its watches and deadline pass through,
// a repaint makes the next frame (even one that changed nothing) present the whole
// surface, a size change or reopen asks the caller to reopen, and a loss moves the picture
// to headless at the same size; while closed there is nothing to watch or do.
TEST(SurfaceOutputs, TheOutputsServiceReachesTheCaller) {
  display_headless_set_pacing(false);
  drawkit_pace_idle_frames(false);
  drawkit_use_output(&kScripted);
  int32_t w = 0, h = 0;
  init(&w, &h);
  int32_t rw = 0, rh = 0;
  pollfd fds[kDrawkitMaxWatches];
  ASSERT_EQ(drawkit_watches(fds, kDrawkitMaxWatches), 1);
  EXPECT_EQ(fds[0].fd, 7);
  EXPECT_EQ(fds[0].events, POLLIN);
  EXPECT_EQ(drawkit_wait_millis(), 250);
  const auto frame = [&] {
    Start(w, h);
    BackgroundRGB(0, 0, 0, 0.0f);
    Fill(255, 255, 255, 1.0f);
    Rect(1, 1, 2, 2);
    End();
  };
  frame();
  frame();  // the same picture: nothing to present
  const int presents = g_scripted_presents;
  EXPECT_EQ(drawkit_service(&rw, &rh), kDrawkitUnchanged);
  frame();
  EXPECT_EQ(g_scripted_presents, presents);
  g_scripted = kDisplayEventRepaint;
  EXPECT_EQ(drawkit_service(&rw, &rh), kDrawkitUnchanged);
  frame();
  EXPECT_EQ(g_scripted_presents, presents + 1);
  EXPECT_EQ(g_scripted_damage.width, 32);
  EXPECT_EQ(g_scripted_damage.height, 16);
  for (DisplayEvent event : {kDisplayEventResize, kDisplayEventReopen}) {
    g_scripted = event;
    EXPECT_EQ(drawkit_service(&rw, &rh), kDrawkitReopen);
  }
  g_scripted = kDisplayEventLost;
  testing::internal::CaptureStderr();
  EXPECT_EQ(drawkit_service(&rw, &rh), kDrawkitUnchanged);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "scripted output: gone\n");
  int32_t fw = 0, fh = 0;
  ASSERT_NE(display_headless_last_frame(&fw, &fh), nullptr);
  EXPECT_EQ(fw, 32);
  EXPECT_EQ(fh, 16);
  EXPECT_EQ(drawkit_watches(fds, kDrawkitMaxWatches), 0);  // headless watches nothing
  finish();
  EXPECT_EQ(drawkit_watches(fds, kDrawkitMaxWatches), 0);
  EXPECT_EQ(drawkit_wait_millis(), -1);
  EXPECT_EQ(drawkit_service(&rw, &rh), kDrawkitUnchanged);
  drawkit_use_output(nullptr);
  drawkit_pace_idle_frames(true);
}

// An output that can follow a new size in place: the kit's surface is made anew at that
// size without a close, the caller gets the size, and the next frame is presented whole
// at it.
TEST(SurfaceOutputs, AResizeTheOutputFollowsInPlaceRemakesTheSurface) {
  display_headless_set_pacing(false);
  drawkit_pace_idle_frames(false);
  drawkit_use_output(&kResizing);
  int32_t w = 0, h = 0;
  init(&w, &h);
  Start(w, h);
  BackgroundRGB(0, 0, 0, 0.0f);
  End();
  EXPECT_EQ(g_scripted_width, 32);
  g_scripted = kDisplayEventResize;
  int32_t rw = 0, rh = 0;
  EXPECT_EQ(drawkit_service(&rw, &rh), kDrawkitResized);
  EXPECT_EQ(rw, 48);
  EXPECT_EQ(rh, 24);
  Start(rw, rh);
  BackgroundRGB(0, 0, 0, 0.0f);
  End();
  EXPECT_EQ(g_scripted_width, 48);
  EXPECT_EQ(g_scripted_damage.width, 48);
  EXPECT_EQ(g_scripted_damage.height, 24);
  finish();
  drawkit_use_output(nullptr);
  drawkit_pace_idle_frames(true);
}

TEST(SurfaceOutputs, ASurfaceThatCannotOpenEndsTheProcess) {
  int32_t w = 0, h = 0;
  drawkit_use_output(&kRefusing);
  EXPECT_EXIT(init(&w, &h), testing::ExitedWithCode(1), "^test output: cannot open\n$");
  drawkit_use_output(&kTooBig);
  EXPECT_EXIT(init(&w, &h), testing::ExitedWithCode(1), "^Cannot open the drawing surface: .*20000 x 10");
  drawkit_use_output(nullptr);
}

TEST(Headless, PacingWaitsForTheNextSixtiethOfASecond) {
  display_headless_set_size(16, 16);
  display_headless_set_pacing(true);
  drawkit_use_output(display_headless());
  int32_t w = 0, h = 0;
  init(&w, &h);
  Start(w, h);
  End();  // lands on a tick
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    Start(w, h);
    End();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Each present waits for the next tick, so six presents span at least five whole tick
  // intervals from wherever the clock started, however late a loaded machine runs us: a
  // lower bound only, which load can never break.
  EXPECT_GE(ms, 5 * 1000.0 / 60.0 - 1.0);
  finish();
  display_headless_set_pacing(false);
  display_headless_set_size(1920, 1080);
  drawkit_use_output(nullptr);
}

}  // namespace
