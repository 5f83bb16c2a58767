// The headless output: frames go nowhere but stay readable (the last one, by pointer, with
// no copy per frame), and presentation is paced like a 60 Hz display so that a program
// drawing as fast as it can still sleeps between frames.
#include <cerrno>
#include <ctime>

#include "display/display.h"
#include "display/output_support.h"

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kTicksPerSecond = 60;

int32_t g_width = 1920;
int32_t g_height = 1080;
bool g_pacing = true;
bool g_open = false;
const uint32_t* g_last = nullptr;  // the surface's own memory; valid until it is released
int32_t g_last_width = 0;
int32_t g_last_height = 0;
uint64_t g_presented = 0;

// Sleeps until the next 1/60 s tick of the monotonic clock (ticks counted from its zero,
// so frames land on a steady grid whatever the drawing costs). A signal ends the wait
// early: the caller then sees it one frame sooner, which is what a signal is for.
void wait_for_next_tick() {
  const int64_t ns = display_monotonic_nanos();
  const int64_t tick = ns * kTicksPerSecond / kNanosPerSecond + 1;
  // The tick's time, rounded up to whole nanoseconds so the wait never ends just before it.
  const int64_t target = (tick * kNanosPerSecond + kTicksPerSecond - 1) / kTicksPerSecond;
  display_sleep_until(target);
}

bool headless_open(int32_t* width, int32_t* height) {
  g_open = true;
  g_last = nullptr;
  *width = g_width;
  *height = g_height;
  return true;
}

// The surface itself is the kept frame, so the damage needs no work here.
bool headless_present(const uint32_t* pixels, int32_t width, int32_t height, const DisplayRect*,
                      int32_t) {
  if (g_pacing) wait_for_next_tick();
  g_last = pixels;
  g_last_width = width;
  g_last_height = height;
  ++g_presented;
  return true;
}

void headless_close() {
  g_open = false;
  g_last = nullptr;
}

const DisplayOutput kHeadless{"headless", headless_open, headless_present, headless_close};

}  // namespace

const DisplayOutput* display_headless() { return &kHeadless; }

// Sizes outside what a surface can be are ignored (the surface layer takes 1..16384).
void display_headless_set_size(int32_t width, int32_t height) {
  if (width < 1 || width > 16384 || height < 1 || height > 16384) return;
  g_width = width;
  g_height = height;
}

void display_headless_set_pacing(bool on) { g_pacing = on; }

const uint32_t* display_headless_last_frame(int32_t* width, int32_t* height) {
  if (!g_open || g_last == nullptr) return nullptr;
  if (width != nullptr) *width = g_last_width;
  if (height != nullptr) *height = g_last_height;
  return g_last;
}

uint64_t display_headless_frames_presented() { return g_presented; }

void display_headless_idle() {
  if (g_pacing) wait_for_next_tick();
}
