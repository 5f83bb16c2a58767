// The three overlays, each drawn in one call per frame between Start and End.
#pragma once

#include <cstdint>

// Local time as hour and minute; 12-hour form when clock_format is 1. Returns false when
// the system gives no local time (the clock then draws nothing that frame).
bool getClock(int32_t clock_format, int32_t* hour, int32_t* minute);
// Where getClock reads the local time: by default time() and localtime(). A source
// returns false when it has no time. Tests and lanternboard-render set their own.
using ClockSource = bool (*)(int32_t* hour24, int32_t* minute);
void set_clock_source(ClockSource source);
// Local hour and minute of a time in seconds since 1970 (what the default source reads
// from time()); false when the C library cannot convert it.
bool local_clock_at(int64_t seconds, int32_t* hour24, int32_t* minute);

void showClock(int32_t screen_width, int32_t screen_height, int32_t clock_position,
               int32_t clock_format);
void showEmergencyMessage(int32_t screen_width, int32_t screen_height, int32_t emergency_halign,
                          int32_t emergency_valign, const char* emergency_text);
void showRollingText(int32_t ticker_x, int32_t ticker_y, int32_t band_width, int32_t ticker_size,
                     int32_t scroll_position, const char* ticker_text);
