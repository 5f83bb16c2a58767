// Drawing one line of UTF-8 text with a loaded typeface: per glyph, the saved matrix times
// a scale-and-translate, and one fill of the glyph's prebuilt path. Nothing is allocated.
#include <cmath>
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

namespace {

// Which pens can give a glyph that shows: a glyph drawn at pen p with step s lies inside
// [p + left, p + s + right] in x (the typeface's ink bounds), so it can only touch a pixel of
// the drawable rectangles when p + s >= pen_min and p <= pen_max. Worked out once a text,
// for matrices that keep x and y apart with x growing to the right (everything drawkit
// draws); for others `known` is false and every glyph is drawn.
struct PenWindow {
  bool known;
  bool empty;  // no rectangle meets the text's rows: nothing can show
  // The ends as floats a little outside them, so that the loop compares the pens it makes
  // anyway: a glyph whose next pen is below pen_min (a float below the exact p + s by at
  // most half an ulp, which the 2^-20 of room covers) is skipped, and a pen past pen_max
  // ends the text.
  float pen_min, pen_max;
};

PenWindow pen_window(const VGfloat m[9], VGfloat x, VGfloat y, const Typeface& typeface,
                     float size) {
  PenWindow w{false, false, 0.0f, 0.0f};
  if (!typeface.inkKnown || frame_record_forced_full() || !(size > 0.0f) || !std::isfinite(x) ||
      !std::isfinite(y)) {
    return w;
  }
  for (int k = 0; k < 9; ++k) {
    if (!std::isfinite(m[k])) return w;
  }
  if (m[1] != 0.0f || m[3] != 0.0f || m[2] != 0.0f || m[5] != 0.0f || m[8] != 1.0f ||
      !(m[0] >= 0x1p-20f) || m[4] == 0.0f) {
    return w;
  }
  VGint rects[32][4];
  VGint count = vg_drawable_rects(rects, 32);
  if (count > 32) return w;
  const double em = double{size} / 65536.0;
  const double sx = m[0];
  // Room for what this estimate leaves out: the rounding of the glyph matrix's floats and
  // of the points to 26.6 and to whole pixels (a pixel and a bit), and the relative error
  // of float products at the magnitudes involved (2^-20 of them, far above float's 2^-24).
  const double reach = static_cast<double>(typeface.inkReach) * em * sx;
  const double rows[2] = {double{m[4]} * (double{y} + typeface.inkBottom * em) + double{m[7]},
                          double{m[4]} * (double{y} + typeface.inkTop * em) + double{m[7]}};
  const double row_lo = rows[0] < rows[1] ? rows[0] : rows[1];
  const double row_hi = rows[0] < rows[1] ? rows[1] : rows[0];
  const double y_reach = std::fabs(double{m[4]}) * (std::fabs(double{y}) + typeface.inkReach * em);
  const double y_margin =
      2.0 + 0x1p-20 * (std::fabs(row_lo) + std::fabs(row_hi) + std::fabs(double{m[7]}) + y_reach);
  double x_lo = 0.0, x_hi = 0.0;
  bool any = false;
  for (VGint k = 0; k < count; ++k) {
    if (rects[k][3] <= row_lo - y_margin || rects[k][1] >= row_hi + y_margin) continue;
    x_lo = any && x_lo < rects[k][0] ? x_lo : rects[k][0];
    x_hi = any && x_hi > rects[k][2] ? x_hi : rects[k][2];
    any = true;
  }
  w.known = true;
  if (!any) {
    w.empty = true;
    return w;
  }
  const double margin =
      2.0 + 0x1p-20 * (reach + std::fabs(x_lo) + std::fabs(x_hi) + 2.0 * std::fabs(double{m[6]}));
  const double pen_min = (x_lo - margin - double{m[6]}) / sx - typeface.inkRight * em;
  const double pen_max = (x_hi + margin - double{m[6]}) / sx - typeface.inkLeft * em;
  // Past float's range: no pen is that far (pens are finite floats), so no limit that side.
  const double room_min = std::fabs(pen_min) * 0x1p-20 + 0x1p-20;
  const double room_max = std::fabs(pen_max) * 0x1p-20 + 0x1p-20;
  constexpr double kFloatMax = 3.4e38;
  w.pen_min = pen_min - room_min < -kFloatMax ? -INFINITY
              : pen_min - room_min > kFloatMax ? INFINITY
                                               : static_cast<float>(pen_min - room_min);
  w.pen_max = pen_max + room_max > kFloatMax ? INFINITY
              : pen_max + room_max < -kFloatMax ? -INFINITY
                                                : static_cast<float>(pen_max + room_max);
  return w;
}

// Every character code's glyph (-1: none) and step for one typeface's tables (named by their
// addresses: the tables are constant) and one point size: walking a long text then costs a
// lookup a character. The last few asked for are kept (a frame draws its texts in two or
// three sizes), so that a ticker's text finds its own in every frame.
struct CodeSteps {
  const int16_t* map;
  const int32_t* advances;
  int32_t point_size;
  int16_t glyphs[kGlyphSlots];
  float steps[kGlyphSlots];
};

constexpr int32_t kKeptSteps = 4;
CodeSteps g_code_steps[kKeptSteps];
int32_t g_code_steps_next = 0;  // the one to replace next

const CodeSteps& code_steps(const Typeface& typeface, int32_t point_size) {
  for (const CodeSteps& t : g_code_steps) {
    if (t.map == typeface.characterMap && t.advances == typeface.glyphAdvances &&
        t.point_size == point_size) {
      return t;
    }
  }
  CodeSteps& t = g_code_steps[g_code_steps_next];
  g_code_steps_next = (g_code_steps_next + 1) % kKeptSteps;
  t.map = typeface.characterMap;
  t.advances = typeface.glyphAdvances;
  t.point_size = point_size;
  const float size = static_cast<float>(point_size);
  for (int32_t code = 0; code < kGlyphSlots; ++code) {
    const int32_t glyph = typeface.characterMap[code];
    t.glyphs[code] = static_cast<int16_t>(glyph);
    t.steps[code] = glyph == -1 ? 0.0f : text_glyph_step(typeface, glyph, size);
  }
  return t;
}

}  // namespace

// Glyphs that cannot touch a drawable pixel are passed over from the pen alone, with no
// matrix or path work; the pen moves over them exactly as over drawn ones. Pens only grow
// (advances are not negative), so past the window's right end the text is done.
void draw_text_now(const char* text, VGfloat x, VGfloat y, const Typeface& typeface,
                   int32_t point_size) {
  // A record that was never loaded has no tables and nothing to draw.
  if (typeface.characterMap == nullptr || typeface.glyphAdvances == nullptr) return;
  const float size = static_cast<float>(point_size);
  float pen = x;
  VGfloat saved[9];
  vgGetMatrix(saved);
  const PenWindow window = pen_window(saved, x, y, typeface, size);
  if (window.empty) return;
  // Without a window every glyph is drawn: no pen is past these.
  const float pen_min = window.known ? window.pen_min : -INFINITY;
  const float pen_max = window.known ? window.pen_max : INFINITY;
  const CodeSteps& table = code_steps(typeface, point_size);
  const VGint saved_fill_rule = vgGeti(VG_FILL_RULE);
  vgSeti(VG_FILL_RULE, VG_NON_ZERO);
  vg_coverage_batch(VG_TRUE);  // cached glyphs are blended row by row at the end
  int32_t code = 0;
  const char* s = text;
  for (;;) {
    // ASCII inline, the rest through the decoder.
    const auto lead = static_cast<unsigned char>(*s);
    if (lead != 0 && lead < 0x80) {
      code = lead;
      ++s;
    } else {
      s = next_utf8_char(s, &code);
      if (s == nullptr) break;
      if (code >= kGlyphSlots) continue;
    }
    const int32_t glyph = table.glyphs[code];
    if (glyph == -1) continue;
    const float step = table.steps[code];
    if (pen > pen_max) break;
    const float next = pen + step;
    if (next < pen_min) {
      pen = next;
      continue;
    }
    vgLoadMatrix(saved);
    // Column by column: scale by the point size, then translate to the pen on the baseline.
    const VGfloat glyph_matrix[9] = {size, 0.0f, 0.0f, 0.0f, size, 0.0f, pen, y, 1.0f};
    vgMultMatrix(glyph_matrix);
    vgDrawPath(typeface.glyphPaths[glyph], VG_FILL_PATH);
    pen = next;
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
