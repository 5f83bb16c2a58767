// Integer layout helpers shared by the overlays and the ticker motion.
//
// Layout is 32-bit integer arithmetic in surface pixels, but a command can carry values
// near the ends of int32 and point sizes that make the metrics enormous. So sums are
// formed in 64 bits and saturated to int32 wherever a value is stored or handed to the
// kit: no overflow, and every value that reaches the kit is one a 32-bit layout could
// have produced.
#pragma once

#include <cmath>
#include <cstdint>

#include "vg/vg.h"

inline int32_t saturate_i32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Truncation toward zero of a metric. Converting a float outside int32 is undefined, so
// out-of-range values saturate and NaN counts as 0.
inline int32_t truncate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A layout value as the kit takes it.
inline VGfloat px(int64_t v) { return static_cast<VGfloat>(saturate_i32(v)); }
