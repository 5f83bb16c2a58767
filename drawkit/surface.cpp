// drawkit's surface operations: opening and closing the surface on an output, and framing
// each picture (Start, BackgroundRGB, End).
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "display/display.h"
#include "drawkit/drawkit.h"
#include "drawkit/frame_record.h"
#include "drawkit/surface.h"
#include "drawkit/typefaces.h"

VGPath drawkit_shape_path = VG_INVALID_HANDLE;
VGPaint drawkit_fill_paint = VG_INVALID_HANDLE;

namespace {

const DisplayOutput* g_forced = nullptr;
const DisplayOutput* g_output = nullptr;  // the open output, null while closed
bool g_pace_idle = true;
bool g_repaint = false;  // the next End presents the whole frame
VGPaint g_stroke_paint = VG_INVALID_HANDLE;
int32_t g_width = 0;
int32_t g_height = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "Cannot open the drawing surface: %s\n", what);
  std::exit(1);
}

void set_colour(VGPaint paint, VGfloat r, VGfloat g, VGfloat b, VGfloat a) {
  const VGfloat rgba[4] = {r, g, b, a};
  vgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_COLOR);
  vgSetParameterfv(paint, VG_PAINT_COLOR, 4, rgba);
}

// A frame in which nothing changed presents nothing, but keeps the output's rhythm: the
// headless output waits for its tick when paced, X11 does its upkeep (events, the
// once-a-second raise) and waits for its tick, any other output gets a wait for the next
// 1/60 s tick of the monotonic clock here. A running ticker whose frames change nothing
// (an empty text) thus still sleeps between frames instead of spinning.
void present_nothing() {
  if (display_idle(g_output)) return;
  if (g_pace_idle) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
    constexpr int64_t kNanos = 1000000000;
    const int64_t ns = int64_t{now.tv_sec} * kNanos + now.tv_nsec;
    const int64_t target = ((ns * 60 / kNanos + 1) * kNanos + 59) / 60;
    const timespec until{static_cast<time_t>(target / kNanos), static_cast<long>(target % kNanos)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  }
}

}  // namespace

void drawkit_pace_idle_frames(bool on) { g_pace_idle = on; }

void drawkit_use_output(const DisplayOutput* output) { g_forced = output; }

namespace {

// The output has gone (it said why): keep drawing, headless, at the same size. The
// chooser's record does this itself, so that it can watch for the display to come back;
// this is for an output the caller forced. The next init opens the forced one again.
void fall_back_to_headless() {
  g_output->close();
  display_headless_set_size(g_width, g_height);
  int32_t w = 0;
  int32_t h = 0;
  g_output = display_headless();
  g_output->open(&w, &h);
  display_present_whole(g_output, vg_surface_pixels(), g_width, g_height);
}

}  // namespace

namespace {
bool resize_in_place(int32_t* width, int32_t* height);
}  // namespace

int32_t drawkit_watches(pollfd* fds, int32_t max) {
  if (g_output == nullptr || g_output->watches == nullptr) return 0;
  DisplayWatch watches[kDisplayMaxWatches];
  int32_t n = g_output->watches(watches, max < kDisplayMaxWatches ? max : kDisplayMaxWatches);
  if (n < 0) n = 0;
  for (int32_t i = 0; i < n; ++i) fds[i] = pollfd{watches[i].fd, watches[i].events, 0};
  return n;
}

int32_t drawkit_wait_millis() {
  if (g_output == nullptr || g_output->wait_millis == nullptr) return -1;
  return g_output->wait_millis();
}

DrawkitChange drawkit_service(int32_t* width, int32_t* height) {
  if (g_output == nullptr || g_output->service == nullptr) return kDrawkitUnchanged;
  switch (g_output->service()) {
    case kDisplayEventNone:
      return kDrawkitUnchanged;
    case kDisplayEventRepaint:
      g_repaint = true;
      return kDrawkitUnchanged;
    case kDisplayEventLost:
      fall_back_to_headless();
      return kDrawkitUnchanged;
    case kDisplayEventResize:
      return resize_in_place(width, height) ? kDrawkitResized : kDrawkitReopen;
    case kDisplayEventReopen:
      return kDrawkitReopen;
  }
  return kDrawkitUnchanged;
}

namespace {

// The kit's side of a surface of w x h on the open output g_output: the VG context and
// surface, the paints and path, the typefaces' paths, the frame record. A surface that
// cannot be made ends the process (the output is closed first).
void open_kit(int32_t w, int32_t h) {
  if (!vg_context_create(w, h)) {
    g_output->close();
    g_output = nullptr;
    char what[96];
    std::snprintf(what, sizeof what, "no memory for a %d x %d surface", static_cast<int>(w),
                  static_cast<int>(h));
    fail(what);
  }
  g_repaint = false;
  g_width = w;
  g_height = h;
  drawkit_fill_paint = vgCreatePaint();
  g_stroke_paint = vgCreatePaint();
  drawkit_shape_path = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1.0f, 0.0f, 0, 0,
                                    VG_PATH_CAPABILITY_APPEND_TO);
  if (drawkit_fill_paint == VG_INVALID_HANDLE || g_stroke_paint == VG_INVALID_HANDLE ||
      drawkit_shape_path == VG_INVALID_HANDLE) {
    finish();
    fail("cannot create the kit's paints and path");
  }
  typefaces_load();
  frame_record_open(w, h);
}

void close_kit() {
  frame_record_close();
  typefaces_unload();
  vgDestroyPath(drawkit_shape_path);
  vgDestroyPaint(drawkit_fill_paint);
  vgDestroyPaint(g_stroke_paint);
  drawkit_shape_path = VG_INVALID_HANDLE;
  drawkit_fill_paint = g_stroke_paint = VG_INVALID_HANDLE;
  vg_context_destroy();
}

// The output took the display's new size in place: the kit's surface is made anew at that
// size, and the output keeps showing the last frame until the next present.
bool resize_in_place(int32_t* width, int32_t* height) {
  if (g_output->resize == nullptr) return false;
  int32_t w = 0;
  int32_t h = 0;
  if (!g_output->resize(&w, &h)) return false;
  close_kit();
  open_kit(w, h);
  *width = w;
  *height = h;
  return true;
}

}  // namespace

void init(int32_t* width, int32_t* height) {
  finish();
  const DisplayOutput* output = g_forced != nullptr ? g_forced : display_choose();
  int32_t w = 0;
  int32_t h = 0;
  // An output that cannot open has already written its one line naming the cause.
  if (!output->open(&w, &h)) std::exit(1);
  g_output = output;
  open_kit(w, h);
  *width = w;
  *height = h;
}

void finish() {
  if (g_output == nullptr) return;
  close_kit();
  g_output->close();
  g_output = nullptr;
}

void Start(int32_t width, int32_t height) {
  (void)width;
  (void)height;
  vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
  vgLoadIdentity();
  set_colour(drawkit_fill_paint, 0.0f, 0.0f, 0.0f, 1.0f);
  set_colour(g_stroke_paint, 0.0f, 0.0f, 0.0f, 1.0f);
  vgSetPaint(drawkit_fill_paint, VG_FILL_PATH);
  vgSetPaint(g_stroke_paint, VG_STROKE_PATH);
  vgSetf(VG_STROKE_LINE_WIDTH, 0.0f);
  const VGfloat black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  frame_record_fill(black);
  if (g_output != nullptr) frame_record_start();
}

void BackgroundRGB(int32_t r, int32_t g, int32_t b, VGfloat alpha) {
  const VGfloat colour[4] = {static_cast<VGfloat>(r) / 255.0f, static_cast<VGfloat>(g) / 255.0f,
                             static_cast<VGfloat>(b) / 255.0f, alpha};
  vgSetfv(VG_CLEAR_COLOR, 4, colour);
  if (!frame_record_clear(colour)) vgClear(0, 0, g_width, g_height);
}

// Draws what changed (frame_record.cpp), then presents only that. A frame that changed
// nothing touches no pixel and presents nothing (the headless frame counter does not
// move); see present_nothing for the pacing.
void End() {
  if (g_output == nullptr) return;
  DisplayRect damage[kDisplayMaxDamage];
  int32_t count = frame_record_end(damage);
  const VGErrorCode error = vgGetError();
  if (error != VG_NO_ERROR) {
    std::fprintf(stderr, "Drawing error: %s\n", vg_error_name(error));
    std::exit(1);
  }
  if (g_repaint) {
    g_repaint = false;
    damage[0] = display_whole(g_width, g_height);
    count = 1;
  }
  if (count == 0) {
    present_nothing();
    return;
  }
  if (g_output->present(vg_surface_pixels(), g_width, g_height, damage, count)) return;
  fall_back_to_headless();
}
