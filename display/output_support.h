// Small helpers the outputs share (internal to display/, not part of its interface): the
// monotonic clock, sleeping to a point on it, formatting an open's failure reason, and the
// damage list each buffer of a multi-buffered output keeps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/display.h"

constexpr int64_t kDisplayNanosPerSecond = 1000000000;
constexpr int64_t kDisplayNanosPerMilli = 1000000;

// CLOCK_MONOTONIC in nanoseconds (64 bits: no wrap on 32-bit ARM either).
int64_t display_monotonic_nanos();

// Sleeps until the monotonic clock reads `nanos` (at once if it already has). Returns 0,
// or EINTR when a signal ended the sleep early; the caller decides whether to sleep again.
int display_sleep_until(int64_t nanos);

// Milliseconds from now to a monotonic deadline in nanoseconds, for poll(): 0 once it has
// passed, rounded up so that a wait never ends just before the deadline.
int display_millis_until(int64_t deadline_nanos);

// printf into the caller's reason buffer (always terminated, cut to fit); nothing when the
// buffer has no room at all.
void display_set_reason(char* reason, size_t reason_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// An output's plain open: its open-with-reason, with the reason written as one line on
// standard error when the open fails.
bool display_open_or_report(bool (*open_with_reason)(int32_t* width, int32_t* height, char* reason,
                                                     size_t reason_size),
                            int32_t* width, int32_t* height);

// The rectangles one buffer has missed since it was last shown, at most kDisplayMaxDamage.
struct DisplayDamage {
  DisplayRect rects[kDisplayMaxDamage];
  int32_t count = 0;
};

// Adds one present's damage to what a buffer has missed: each rectangle clipped to the
// surface, dropped when empty or inside one already listed; when the list is full the new
// rectangle merges with the listed one whose bounding box grows least. Null or empty damage
// (or a count out of range) counts as the whole surface. The union of the result covers the
// union of everything added.
void display_damage_add(DisplayDamage* missed, const DisplayRect* damage, int32_t damage_count,
                        int32_t width, int32_t height);
