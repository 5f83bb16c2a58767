// Drawing one line of UTF-8 text with a loaded typeface: per glyph, the saved matrix times
// a scale-and-translate, and one fill of the glyph's prebuilt path. Nothing is allocated.
#include <cstdint>

#include "drawkit/drawkit.h"
#include "drawkit/frame_record.h"

// The pen is in the caller's user space (surface pixels under drawkit's identity matrix)
// and moves by (advance * size) * 2^-16 in single precision, one rounding per operation,
// as TextWidth measures. On return the current matrix is the one found on entry.
//
// Glyphs are filled under the non-zero rule, the rule the fonts are drawn for: accented
// letters built from overlapping pieces (the cedilla of Ç, the horn of Ơ and Ư) would show
// holes where the pieces overlap under even-odd. The caller's fill rule is restored.
// Inside a frame the text goes into the frame record and is drawn at End.
void Text(const char* text, VGfloat x, VGfloat y, const Typeface& typeface, int32_t point_size) {
  if (!frame_record_text(text, x, y, typeface, point_size)) {
    draw_text_now(text, x, y, typeface, point_size);
  }
}

void draw_text_now(const char* text, VGfloat x, VGfloat y, const Typeface& typeface,
                   int32_t point_size) {
  // A record that was never loaded has no tables and nothing to draw.
  if (typeface.characterMap == nullptr || typeface.glyphAdvances == nullptr) return;
  const float size = static_cast<float>(point_size);
  float pen = x;
  VGfloat saved[9];
  vgGetMatrix(saved);
  const VGint saved_fill_rule = vgGeti(VG_FILL_RULE);
  vgSeti(VG_FILL_RULE, VG_NON_ZERO);
  vg_coverage_batch(VG_TRUE);  // cached glyphs are blended row by row at the end
  int32_t code = 0;
  for (const char* s = next_utf8_char(text, &code); s != nullptr; s = next_utf8_char(s, &code)) {
    if (code >= kGlyphSlots) continue;
    const int32_t glyph = typeface.characterMap[code];
    if (glyph == -1) continue;
    vgLoadMatrix(saved);
    // Column by column: scale by the point size, then translate to the pen on the baseline.
    const VGfloat glyph_matrix[9] = {size, 0.0f, 0.0f, 0.0f, size, 0.0f, pen, y, 1.0f};
    vgMultMatrix(glyph_matrix);
    vgDrawPath(typeface.glyphPaths[glyph], VG_FILL_PATH);
    const float step = text_glyph_step(typeface, glyph, size);
    pen = pen + step;
  }
  vg_coverage_batch(VG_FALSE);
  vgLoadMatrix(saved);
  vgSeti(VG_FILL_RULE, saved_fill_rule);
}

// Centred: x - w / 2 formed in double from the two floats, then rounded once to float.
void TextMid(const char* text, VGfloat x, VGfloat y, const Typeface& typeface,
             int32_t point_size) {
  const VGfloat width = TextWidth(text, typeface, point_size);
  const double start = static_cast<double>(x) - static_cast<double>(width) * 0.5;
  Text(text, static_cast<VGfloat>(start), y, typeface, point_size);
}

void TextEnd(const char* text, VGfloat x, VGfloat y, const Typeface& typeface,
             int32_t point_size) {
  const VGfloat width = TextWidth(text, typeface, point_size);
  const VGfloat start = x - width;
  Text(text, start, y, typeface, point_size);
}
