// The clock overlay: the local time as HH:MM, 12- or 24-hour, on a rounded translucent
// box in the top-right or bottom-right corner.
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/layout.h"
#include "app/overlays.h"
#include "drawkit/drawkit.h"

namespace {

constexpr int32_t kPointSize = 35;

// The build asks for 64-bit time wherever time_t would be narrower (see CMakeLists.txt).
static_assert(sizeof(time_t) >= 8, "a 32-bit time_t stops the clock in January 2038");

bool system_clock(int32_t* hour24, int32_t* minute) {
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return false;
  return local_clock_at(now, hour24, minute);
}

ClockSource clock_source = system_clock;

}  // namespace

// localtime_r rather than localtime: nothing else then shares its static record.
bool local_clock_at(int64_t seconds, int32_t* hour24, int32_t* minute) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return false;
  *hour24 = local.tm_hour;
  *minute = local.tm_min;
  return true;
}

void set_clock_source(ClockSource source) { clock_source = source != nullptr ? source : system_clock; }

bool getClock(int32_t clock_format, int32_t* hour, int32_t* minute) {
  int32_t hour24 = 0;
  int32_t local_minute = 0;
  if (!clock_source(&hour24, &local_minute)) return false;
  if (clock_format == 1) {
    // 12-hour form: 0 and 12 both show as 12, 13..23 as 1..11.
    const int32_t h = hour24 % 12;
    *hour = h == 0 ? 12 : h;
  } else {
    *hour = hour24;
  }
  *minute = local_minute;
  return true;
}

void showClock(int32_t screen_width, int32_t screen_height, int32_t clock_position,
               int32_t clock_format) {
  const int64_t th = truncate_i32(TextHeight(SansTypeface, kPointSize));
  const int64_t td = truncate_i32(TextDepth(SansTypeface, kPointSize));

  int32_t hour = 0;
  int32_t minute = 0;
  // Without a local time there is nothing honest to show: the clock skips this frame.
  if (!getClock(clock_format, &hour, &minute)) return;
  // Room for any two ints, so a source with odd values cannot overrun it; the real one
  // always gives five characters.
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, "%02d:%02d", static_cast<int>(hour),
                static_cast<int>(minute));

  // The 5 joins the float width before truncation, leaving 9 to 10 pixels of box left of
  // the text.
  const int64_t tw = truncate_i32(TextWidth(time_text, SansTypeface, kPointSize) + 5.0f);
  const int64_t W = screen_width;
  const int64_t H = screen_height;
  const int64_t box_left = W - tw - 10;
  const int64_t box_bottom = clock_position == 1 ? H - th - td - 10 : 0;
  const int64_t baseline = clock_position == 1 ? H - th - 5 : td + 5;

  Fill(51, 51, 51, 0.9f);
  Roundrect(px(box_left), px(box_bottom), px(tw + 10), px(th + td + 10), 10, 10);
  Fill(255, 255, 255, 1.0f);
  TextEnd(time_text, px(W - 5), px(baseline), SansTypeface, kPointSize);
}
