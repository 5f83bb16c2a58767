// Helpers the outputs share: see output_support.h.
#include "display/output_support.h"

#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

int64_t display_monotonic_nanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kDisplayNanosPerSecond + now.tv_nsec;
}

// The deadline is absolute, so a caller that sleeps again after EINTR passes the same `nanos` and
// does not drift. The result is clock_nanosleep's own return value; errno is not involved.
int display_sleep_until(int64_t nanos) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(nanos / kDisplayNanosPerSecond);
  until.tv_nsec = static_cast<long>(nanos % kDisplayNanosPerSecond);
  return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

int display_millis_until(int64_t deadline_nanos) {
  const int64_t left = deadline_nanos - display_monotonic_nanos();
  if (left <= 0) return 0;
  // Adding one nanosecond less than a millisecond before dividing rounds up: 1 ns left gives 1,
  // and 2,500,000 ns gives 3. The next line caps the result to what an int holds.
  const int64_t millis = (left + kDisplayNanosPerMilli - 1) / kDisplayNanosPerMilli;
  return millis > 0x7fffffff ? 0x7fffffff : static_cast<int>(millis);
}

void display_set_reason(char* reason, size_t reason_size, const char* format, ...) {
  if (reason_size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, reason_size, format, args);
  va_end(args);
}

bool display_open_or_report(bool (*open_with_reason)(int32_t*, int32_t*, char*, size_t),
                            int32_t* width, int32_t* height) {
  char reason[300];
  if (open_with_reason(width, height, reason, sizeof reason)) return true;
  std::fprintf(stderr, "%s\n", reason);
  return false;
}

namespace {

// Right and bottom edges are exclusive: {0, 0, 10, 10} and {20, 0, 10, 10} give {0, 0, 30, 10},
// gap included.
DisplayRect bounding(const DisplayRect& a, const DisplayRect& b) {
  const int32_t x0 = a.x < b.x ? a.x : b.x;
  const int32_t y0 = a.y < b.y ? a.y : b.y;
  const int32_t x1 = a.x + a.width > b.x + b.width ? a.x + a.width : b.x + b.width;
  const int32_t y1 = a.y + a.height > b.y + b.height ? a.y + a.height : b.y + b.height;
  return DisplayRect{x0, y0, x1 - x0, y1 - y0};
}

int64_t area(const DisplayRect& r) { return static_cast<int64_t>(r.width) * r.height; }

// Equal rectangles count as inside each other, so add_one drops an exact duplicate.
bool inside(const DisplayRect& inner, const DisplayRect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

void add_one(DisplayDamage* missed, DisplayRect r, int32_t width, int32_t height) {
  // Clip in 64 bits: x + width may not fit in 32.
  const int64_t x0 = r.x < 0 ? 0 : r.x;
  const int64_t y0 = r.y < 0 ? 0 : r.y;
  int64_t x1 = static_cast<int64_t>(r.x) + r.width;
  int64_t y1 = static_cast<int64_t>(r.y) + r.height;
  if (x1 > width) x1 = width;
  if (y1 > height) y1 = height;
  // Catches empty or negative sizes and rectangles wholly off the surface. On a surface 100 wide,
  // x = -10 with width 30 becomes x = 0 with width 20.
  if (x1 <= x0 || y1 <= y0) return;
  r = DisplayRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                  static_cast<int32_t>(y1 - y0)};
  for (int32_t i = 0; i < missed->count; ++i) {
    if (inside(r, missed->rects[i])) return;
  }
  // Listed rectangles inside the new one are dropped.
  int32_t kept = 0;
  // Compacts in place: `kept` never passes `i`, so no entry is overwritten before it is read.
  for (int32_t i = 0; i < missed->count; ++i) {
    if (!inside(missed->rects[i], r)) missed->rects[kept++] = missed->rects[i];
  }
  missed->count = kept;
  if (missed->count < kDisplayMaxDamage) {
    missed->rects[missed->count++] = r;
    return;
  }
  int32_t best = 0;
  int64_t best_growth = 0;
  for (int32_t i = 0; i < missed->count; ++i) {
    // Growth is the extra area the listed rectangle would take on by covering `r` too. On a tie
    // the earlier entry wins.
    const int64_t growth = area(bounding(missed->rects[i], r)) - area(missed->rects[i]);
    if (i == 0 || growth < best_growth) {
      best = i;
      best_growth = growth;
    }
  }
  const DisplayRect merged = bounding(missed->rects[best], r);
  // The merged box may now contain others; fold them in so the list stays small.
  missed->rects[best] = missed->rects[--missed->count];
  // The line above freed a slot, so this call either finds `merged` already covered or appends it;
  // it cannot reach the merge step again, and the recursion stops there.
  add_one(missed, merged, width, height);
}

}  // namespace

void display_damage_add(DisplayDamage* missed, const DisplayRect* damage, int32_t damage_count,
                    int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  // A count outside the array is reset before add_one uses it as an index.
  if (missed->count < 0 || missed->count > kDisplayMaxDamage) missed->count = 0;
  if (damage == nullptr || damage_count <= 0 || damage_count > kDisplayMaxDamage) {
    // The whole surface covers whatever was listed, so the list restarts with that single
    // rectangle.
    missed->count = 0;
    add_one(missed, display_whole(width, height), width, height);
    return;
  }
  for (int32_t i = 0; i < damage_count; ++i) add_one(missed, damage[i], width, height);
}
