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

int display_sleep_until(int64_t nanos) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(nanos / kDisplayNanosPerSecond);
  until.tv_nsec = static_cast<long>(nanos % kDisplayNanosPerSecond);
  return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

int display_millis_until(int64_t deadline_nanos) {
  const int64_t left = deadline_nanos - display_monotonic_nanos();
  if (left <= 0) return 0;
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
