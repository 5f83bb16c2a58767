// The three typeface globals, and binding their tables and metrics where no surface is
// open (measuring needs no paths). Creating and destroying the paths is in loadfont.cpp,
// which needs the VG layer; this file must not, so that text can be measured without it.
#include "drawkit/typefaces.h"

#include "drawkit/drawkit.h"
#include "drawkit/fonts/dejavu.h"

Typeface SansTypeface;
Typeface SerifTypeface;
Typeface MonoTypeface;

namespace {

// A typeface's outline tables and what measuring its ink reads of them.
struct Outlines {
  const int32_t* points;
  const int32_t* point_indices;
  const uint8_t* instructions;
  const int32_t* instruction_indices;
  const int32_t* instruction_counts;
  const int32_t* advances;
  int32_t glyph_count;
};

bool same_outlines(const Outlines& a, const Outlines& b) {
  return a.points == b.points && a.point_indices == b.point_indices &&
         a.instructions == b.instructions && a.instruction_indices == b.instruction_indices &&
         a.instruction_counts == b.instruction_counts && a.advances == b.advances &&
         a.glyph_count == b.glyph_count;
}

struct Tables {
  Outlines outlines;
  const int16_t* character_map;
  int32_t descender_height;
  int32_t font_height;
};

Typeface metrics_only(const Tables& t) {
  Typeface typeface{};
  typeface.characterMap = t.character_map;
  typeface.glyphAdvances = t.outlines.advances;
  typeface.glyphCount = t.outlines.glyph_count;
  typeface.descenderHeight = t.descender_height;
  typeface.fontHeight = t.font_height;
  for (VGPath& path : typeface.glyphPaths) path = VG_INVALID_HANDLE;
  typeface_measure_ink(&typeface, t.outlines.points, t.outlines.point_indices,
                       t.outlines.instructions, t.outlines.instruction_indices,
                       t.outlines.instruction_counts);
  return typeface;
}

// Points a segment command of the tables carries (the absolute forms fontgen writes), or
// -1 for any other command.
int32_t points_of(uint8_t command) {
  switch (command) {
    case VG_CLOSE_PATH: return 0;
    case VG_MOVE_TO_ABS:
    case VG_LINE_TO_ABS: return 1;
    case VG_QUAD_TO_ABS: return 2;
    case VG_CUBIC_TO_ABS: return 3;
    default: return -1;
  }
}

struct Ink {
  int32_t left, right, bottom, top, reach;
  bool known;
};

Ink measure_ink(const Outlines& t) {
  Ink ink{0, 0, 0, 0, 0, false};
  if (t.advances == nullptr || t.glyph_count > kGlyphSlots) return ink;
  // 64 bits: a table's values are any int32, and x - advance may not fit in 32.
  int64_t left = 0, right = 0, bottom = 0, top = 0, reach = 0;
  for (int32_t g = 0; g < t.glyph_count; ++g) {
    const int64_t advance = t.advances[g];
    if (advance < 0) return ink;
    reach = advance > reach ? advance : reach;
    const uint8_t* commands = t.instructions + t.instruction_indices[g];
    const int32_t* p = t.points + 2 * static_cast<int64_t>(t.point_indices[g]);
    for (int32_t k = 0; k < t.instruction_counts[g]; ++k) {
      const int32_t n = points_of(commands[k]);
      if (n < 0) return ink;
      for (int32_t j = 0; j < n; ++j, p += 2) {
        const int64_t x = p[0];
        const int64_t y = p[1];
        left = x < left ? x : left;
        right = x - advance > right ? x - advance : right;
        bottom = y < bottom ? y : bottom;
        top = y > top ? y : top;
        reach = (x < 0 ? -x : x) > reach ? (x < 0 ? -x : x) : reach;
      }
    }
  }
  if (left < INT32_MIN || right > INT32_MAX || bottom < INT32_MIN || top > INT32_MAX ||
      reach > INT32_MAX) {
    return ink;
  }
  return Ink{static_cast<int32_t>(left), static_cast<int32_t>(right), static_cast<int32_t>(bottom),
             static_cast<int32_t>(top), static_cast<int32_t>(reach), true};
}

// The last few tables measured, by their addresses (the tables are constant): every surface
// open loads the same three typefaces again.
struct Measured {
  Outlines outlines;
  Ink ink;
};
constexpr int32_t kKeptMeasures = 4;
Measured g_measured[kKeptMeasures];
int32_t g_measured_next = 0;

}  // namespace

void typeface_measure_ink(Typeface* typeface, const int32_t* glyphPoints,
                          const int32_t* glyphPointIndices, const uint8_t* glyphInstructions,
                          const int32_t* glyphInstructionIndices,
                          const int32_t* glyphInstructionCounts) {
  Typeface& f = *typeface;
  const Outlines outlines{glyphPoints,          glyphPointIndices,     glyphInstructions,
                          glyphInstructionIndices, glyphInstructionCounts, f.glyphAdvances,
                          f.glyphCount};
  const Ink* ink = nullptr;
  for (const Measured& m : g_measured) {
    if (m.outlines.advances != nullptr && same_outlines(m.outlines, outlines)) {
      ink = &m.ink;
      break;
    }
  }
  if (ink == nullptr) {
    Measured& m = g_measured[g_measured_next];
    g_measured_next = (g_measured_next + 1) % kKeptMeasures;
    m = Measured{outlines, measure_ink(outlines)};
    ink = &m.ink;
  }
  f.inkLeft = ink->left;
  f.inkRight = ink->right;
  f.inkBottom = ink->bottom;
  f.inkTop = ink->top;
  f.inkReach = ink->reach;
  f.inkKnown = ink->known;
}

// Overwrites the records whole: call it only while no surface holds their paths, or the
// paths of the open surface are lost to unloadfont.
void typefaces_bind_metrics() {
  SansTypeface = metrics_only(
      Tables{{DejaVuSans_glyphPoints, DejaVuSans_glyphPointIndices, DejaVuSans_glyphInstructions,
              DejaVuSans_glyphInstructionIndices, DejaVuSans_glyphInstructionCounts,
              DejaVuSans_glyphAdvances, DejaVuSans_glyphCount},
             DejaVuSans_characterMap, DejaVuSans_descenderHeight, DejaVuSans_fontHeight});
  SerifTypeface = metrics_only(
      Tables{{DejaVuSerif_glyphPoints, DejaVuSerif_glyphPointIndices, DejaVuSerif_glyphInstructions,
              DejaVuSerif_glyphInstructionIndices, DejaVuSerif_glyphInstructionCounts,
              DejaVuSerif_glyphAdvances, DejaVuSerif_glyphCount},
             DejaVuSerif_characterMap, DejaVuSerif_descenderHeight, DejaVuSerif_fontHeight});
  MonoTypeface = metrics_only(
      Tables{{DejaVuSansMono_glyphPoints, DejaVuSansMono_glyphPointIndices,
              DejaVuSansMono_glyphInstructions, DejaVuSansMono_glyphInstructionIndices,
              DejaVuSansMono_glyphInstructionCounts, DejaVuSansMono_glyphAdvances,
              DejaVuSansMono_glyphCount},
             DejaVuSansMono_characterMap, DejaVuSansMono_descenderHeight,
             DejaVuSansMono_fontHeight});
}
