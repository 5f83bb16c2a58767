// Inside vg/: the loops of every frame that 32-bit ARM builds twice, the coverage cache's
// blends and the fill of a run with one colour (the ticker's band). Included by
// coverage_cache.cpp and context.cpp and, on 32-bit ARM, by blend_neon.cpp, which is built
// with -mfpu=neon: the same vector code then becomes NEON there (Debian's armhf baseline has
// none, so the portable build is scalar), with the same integer arithmetic and so the same
// pixels. Everything here has internal linkage, so that the two builds of it never meet at
// link time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vgi {
namespace {

using U8x16 = uint8_t __attribute__((vector_size(16)));
using U16x8 = uint16_t __attribute__((vector_size(16)));
using U32x4 = uint32_t __attribute__((vector_size(16)));

inline uint32_t div255_pair(uint32_t x) {
  x += 0x00800080u;
  return ((x + ((x >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}
inline uint32_t scale_pixel(uint32_t p, uint32_t f) {
  return div255_pair((p & 0x00FF00FFu) * f) | (div255_pair(((p >> 8) & 0x00FF00FFu) * f) << 8);
}

// The 16-bit lane of a pixel word's upper half-word pair that holds alpha (bits 24-31 after
// the shift by 8 sit in the high half of the word), in memory order.
constexpr int kAlphaLane = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 0;

// x / 255 rounded to nearest in each lane, for x <= 255 * 255: (t + (t >> 8)) >> 8 with
// t = x + 128, as the rasterizer rounds.
inline U16x8 div255(U16x8 x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

// What blending needs of the colour, worked out once a flush: the colour in each of 4 pixels,
// and its channels in 16-bit lanes split as scale_pixel splits them, the bytes at even
// offsets of each pixel (lo) and at odd ones (hi).
struct Paint {
  uint32_t colour;
  bool opaque;
  U32x4 colour4;
  U16x8 lo, hi;
};

inline Paint make_paint(uint32_t colour) {
  Paint p;
  p.colour = colour;
  p.opaque = (colour >> 24) == 255u;
  p.colour4 = U32x4{colour, colour, colour, colour};
  p.lo = (U16x8)(p.colour4 & 0x00FF00FFu);
  p.hi = (U16x8)((p.colour4 >> 8) & 0x00FF00FFu);
  return p;
}

// Each of 4 pixels' coverage (the word c4, memory order) in both 16-bit lanes of the pixel,
// in both bytes of each lane (c * 257), by two interleaves with itself, which SSE2 and NEON
// do in one instruction each. (Vector casts, not memory: a 4-byte store read back as 16
// bytes would stall.)
inline U16x8 spread(uint32_t c4) {
  const U32x4 word = {c4, 0, 0, 0};
  const U8x16 c = (U8x16)word;
  const U16x8 twice = (U16x8)__builtin_shufflevector(c, c, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5,
                                                     6, 6, 7, 7);
  return __builtin_shufflevector(twice, twice, 0, 0, 1, 1, 2, 2, 3, 3);
}

// The 4 pixels at line blended with their spread coverage, the rasterizer's arithmetic on
// each channel: scale(colour, c) + scale(pixel, 255 - alpha). With c = 0 a pixel stays as
// it is and with c = 255 it becomes the colour's own source-over, so the kernel needs no
// case for either; callers skip or store those groups only to save time. The channels are
// taken in 16-bit lanes as scale_pixel takes them, the even bytes of each pixel (masked)
// and the odd ones (shifted down), so that no byte is unpacked to a wider vector.
template <bool kWhite>
inline void blend4(uint32_t* __restrict line, U16x8 twice, const Paint& paint) {
  U16x8 d;
  std::memcpy(&d, line, sizeof d);
  const U16x8 cov = twice >> 8;
  const U16x8 lo = d & 0xFF;
  const U16x8 hi = d >> 8;
  if constexpr (kWhite) {
    // Opaque white, the text colour of every overlay: scale(white, c) is c and the part
    // kept is scale(d, 255 - c) = d - scale(d, c) in each channel (d (255 - c) / 255 is
    // never a half, so the rounding of d - d c / 255 is d less the rounding of d c / 255).
    // Each lane is then d + c * 257 - (the two channels' scale(d, c)): no channel leaves
    // [0, 255], so no borrow crosses a byte. The high channel's scale is taken in place,
    // (t + (t >> 8)) & 0xFF00 being ((t + (t >> 8)) >> 8) << 8.
    U16x8 tl = lo * cov + 128;
    U16x8 th = hi * cov + 128;
    tl += tl >> 8;
    th += th >> 8;
    const U16x8 out = d + twice - (tl >> 8) - (th & 0xFF00);
    std::memcpy(line, &out, sizeof out);
  } else {
    const U16x8 src_lo = div255(paint.lo * cov);
    const U16x8 src_hi = div255(paint.hi * cov);
    // Alpha is the odd lane of each pixel's hi pair (the word's top byte, little-endian
    // or not, since the lanes split the 32-bit word).
    const U16x8 alpha = __builtin_shufflevector(src_hi, src_hi, kAlphaLane, kAlphaLane,
                                                2 + kAlphaLane, 2 + kAlphaLane, 4 + kAlphaLane,
                                                4 + kAlphaLane, 6 + kAlphaLane, 6 + kAlphaLane);
    const U16x8 keep = 255 - alpha;
    const U16x8 out_lo = src_lo + div255(lo * keep);
    const U16x8 out_hi = src_hi + div255(hi * keep);
    // Each channel's sum kept to its byte, as a byte add would.
    const U16x8 out = (out_lo & 0xFF) | (out_hi << 8);
    std::memcpy(line, &out, sizeof out);
  }
}

// Blends n pixels at line with their coverage bytes.
template <bool kWhite>
inline void blend_run(uint32_t* __restrict line, const uint8_t* __restrict coverage, int32_t n,
                      const Paint& paint) {
  const U32x4 colour4 = paint.colour4;
  const bool opaque = kWhite || paint.opaque;
  int32_t x = 0;
  for (; x + 4 <= n; x += 4) {
    uint32_t c4;
    std::memcpy(&c4, coverage + x, 4);
    if (c4 == 0) continue;  // nothing of the glyph here
    if (c4 == 0xFFFFFFFFu && opaque) {
      std::memcpy(line + x, &colour4, sizeof colour4);  // inside an opaque glyph
      continue;
    }
    blend4<kWhite>(line + x, spread(c4), paint);
  }
  // Only where a clip edge cuts a row (rows are otherwise whole groups of 4).
  for (; x < n; ++x) {
    const uint32_t c = coverage[x];
    if (c == 0) continue;
    const uint32_t src = scale_pixel(paint.colour, c);
    line[x] = src + scale_pixel(line[x], 255u - (src >> 24));
  }
}

// The groups of one entry wholly inside the region, at base (the surface pixel of the box's
// top left corner): each partial group's spread coverage (16 bytes each) and pixel offset
// from base, then each full group's offset, as entry_groups lists them.
template <bool kWhite>
void blend_group_lists(uint32_t* __restrict const base, const uint8_t* spreads,
                       const uint8_t* partial, int32_t partial_count, const uint8_t* full,
                       int32_t full_count, const Paint& paint) {
  for (int32_t i = 0; i < partial_count; ++i) {
    int32_t at;
    std::memcpy(&at, partial + 4 * static_cast<size_t>(i), sizeof at);
    U16x8 twice;
    std::memcpy(&twice, spreads + 16 * static_cast<size_t>(i), sizeof twice);
    blend4<kWhite>(base + at, twice, paint);
  }
  const U16x8 all = spread(0xFFFFFFFFu);
  for (int32_t i = 0; i < full_count; ++i) {
    int32_t at;
    std::memcpy(&at, full + 4 * static_cast<size_t>(i), sizeof at);
    if (kWhite || paint.opaque) {
      std::memcpy(base + at, &paint.colour4, sizeof paint.colour4);  // inside an opaque glyph
    } else {
      blend4<kWhite>(base + at, all, paint);
    }
  }
}

// n words of one value, 8 a step in 16-byte stores (the ticker's band colour is written
// this way every frame; a plain loop is not vectorized at -O2).
inline void fill_words(uint32_t* p, size_t n, uint32_t v) {
  const U32x4 v4 = {v, v, v, v};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(p + i, &v4, sizeof v4);
    std::memcpy(p + i + 4, &v4, sizeof v4);
  }
  for (; i < n; ++i) p[i] = v;
}

}  // namespace
}  // namespace vgi
