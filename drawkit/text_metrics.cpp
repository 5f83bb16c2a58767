// Decoding UTF-8 and measuring text in a built-in typeface: arithmetic over the character
// map and the advances only, no VG call, so it works while no surface is open.
#include <cstdint>

#include "drawkit/drawkit.h"

// One character of one, two or three bytes. Continuation bytes give their low six bits
// whatever their top bits are (overlong forms and surrogates are taken as decoded). A
// sequence cut short by the terminating NUL ends the text, like a byte that starts no
// sequence: the NUL is never stepped over and no byte after it is read.
const char* next_utf8_char(const char* s, int32_t* code) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const uint32_t b0 = p[0];
  if (b0 == 0) return nullptr;
  if (b0 < 0x80) {
    *code = static_cast<int32_t>(b0);
    return s + 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    const uint32_t b1 = p[1];
    if (b1 == 0) return nullptr;
    *code = static_cast<int32_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
    return s + 2;
  }
  if ((b0 & 0xF0) == 0xE0) {
    const uint32_t b1 = p[1];
    if (b1 == 0) return nullptr;
    const uint32_t b2 = p[2];
    if (b2 == 0) return nullptr;
    *code = static_cast<int32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    return s + 3;
  }
  return nullptr;
}

// Single precision throughout, one rounding per operation in text order: the step is
// (advance * size) rounded, then scaled by 2^-16 (exact), then added. Each operation is
// its own statement so that no compiler fuses them into one multiply-add.
// A record that was never loaded (all zero, as the globals are at program start) has no
// tables; it measures every text as 0 rather than reading through a null map.
float text_pen_end(const char* text, float start, const Typeface& typeface, int32_t point_size) {
  const float size = static_cast<float>(point_size);
  float pen = start;
  if (typeface.characterMap == nullptr || typeface.glyphAdvances == nullptr) return pen;
  int32_t code = 0;
  for (const char* s = next_utf8_char(text, &code); s != nullptr; s = next_utf8_char(s, &code)) {
    if (code >= kGlyphSlots) continue;
    const int32_t glyph = typeface.characterMap[code];
    if (glyph == -1) continue;
    const float step = text_glyph_step(typeface, glyph, size);
    pen = pen + step;
  }
  return pen;
}

VGfloat TextWidth(const char* text, const Typeface& typeface, int32_t point_size) {
  return text_pen_end(text, 0.0f, typeface, point_size);
}

// The product in 64 bits cannot overflow for any 32-bit height and point size; the
// quotient is truncated toward zero and then rounded to the nearest float, which is exact
// up to 2^24 and deterministic beyond.
VGfloat TextHeight(const Typeface& typeface, int32_t point_size) {
  const int64_t product = static_cast<int64_t>(typeface.fontHeight) * point_size;
  return static_cast<VGfloat>(product / 65536);
}

VGfloat TextDepth(const Typeface& typeface, int32_t point_size) {
  const int64_t product = -static_cast<int64_t>(typeface.descenderHeight) * point_size;
  return static_cast<VGfloat>(product / 65536);
}
