// Source-over of one premultiplied colour with NEON, for 32-bit ARM builds: Debian's armhf
// baseline (ARMv7 with VFPv3-D16) does not assume NEON, so this file alone is compiled with
// -mfpu=neon and runs only where the kernel reports NEON (vg/blend_select.cpp). Keep
// everything else out of it: any code here may use NEON registers. Here are the span
// blender's kernel, and the coverage cache's two blends and the fill of a run with one colour
// (vg/kernels.h, built for NEON).
#include <arm_neon.h>

#include <cstdint>

#include "vg/kernels.h"
#include "vg/internal.h"

namespace vgi {

// Every byte becomes src + round(byte * keep / 255), exactly as the portable kernel
// computes it: with t = byte * keep + 128, (t + (t >> 8)) >> 8, which is what the rounding
// shifts give (vrsra adds (x + 128) >> 8 to x, vrshrn adds 128 before shifting by 8).
// Products stay within 16 bits: 255 * 255 + 128 + 254 < 65536.
int32_t source_over_neon(uint32_t* line, int32_t x0, int32_t x1, uint32_t src, uint32_t keep) {
  const uint8x16_t src4 = vreinterpretq_u8_u32(vdupq_n_u32(src));
  const uint8x8_t keep8 = vdup_n_u8(static_cast<uint8_t>(keep));
  int32_t x = x0;
  for (; x + 4 <= x1; x += 4) {
    uint8_t* p = reinterpret_cast<uint8_t*>(line + x);
    const uint8x16_t d = vld1q_u8(p);
    const uint16x8_t lo = vmull_u8(vget_low_u8(d), keep8);
    const uint16x8_t hi = vmull_u8(vget_high_u8(d), keep8);
    const uint8x8_t lo8 = vrshrn_n_u16(vrsraq_n_u16(lo, lo, 8), 8);
    const uint8x8_t hi8 = vrshrn_n_u16(vrsraq_n_u16(hi, hi, 8), 8);
    vst1q_u8(p, vaddq_u8(vcombine_u8(lo8, hi8), src4));
  }
  return x;
}

void coverage_run_neon(uint32_t* line, const uint8_t* coverage, int32_t n, uint32_t colour) {
  const Paint paint = make_paint(colour);
  if (colour == 0xFFFFFFFFu) {
    blend_run<true>(line, coverage, n, paint);
  } else {
    blend_run<false>(line, coverage, n, paint);
  }
}

void coverage_groups_neon(uint32_t* base, const uint8_t* spreads, const uint8_t* partial,
                          int32_t partial_count, const uint8_t* full, int32_t full_count,
                          uint32_t colour) {
  const Paint paint = make_paint(colour);
  if (colour == 0xFFFFFFFFu) {
    blend_group_lists<true>(base, spreads, partial, partial_count, full, full_count, paint);
  } else {
    blend_group_lists<false>(base, spreads, partial, partial_count, full, full_count, paint);
  }
}

void fill_words_neon(uint32_t* p, size_t n, uint32_t v) { fill_words(p, n, v); }

}  // namespace vgi
