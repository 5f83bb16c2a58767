// Turning a typeface's compiled-in tables into one VG path per glyph (loadfont) and
// destroying those paths again (unloadfont); the three built-in typefaces at surface open
// and close.
#include "drawkit/drawkit.h"
#include "drawkit/fonts/dejavu.h"
#include "drawkit/typefaces.h"

Typeface loadfont(const int32_t* glyphPoints, const int32_t* glyphPointIndices,
                  const uint8_t* glyphInstructions, const int32_t* glyphInstructionIndices,
                  const int32_t* glyphInstructionCounts, const int32_t* glyphAdvances,
                  const int16_t* characterMap, int32_t glyphCount) {
  Typeface typeface{};
  for (VGPath& path : typeface.glyphPaths) path = VG_INVALID_HANDLE;
  // More glyphs than slots: no path at all, rather than a partly filled record. The record
  // then has no tables and a glyph count of 0, so it measures and draws nothing and
  // unloadfont of it destroys nothing.
  if (glyphCount > kGlyphSlots) return typeface;
  for (int32_t i = 0; i < glyphCount; ++i) {
    // Scale 2^-16: a stored value v reads as v / 65536 user units, so the text matrix's
    // point-size scale makes 65536 stored units one point size in pixels.
    const VGPath path = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_32,
                                     1.0f / 65536.0f, 0.0f, 0, 0, VG_PATH_CAPABILITY_ALL);
    typeface.glyphPaths[i] = path;
    const int32_t count = glyphInstructionCounts[i];
    if (count != 0) {
      vgAppendPathData(path, count, glyphInstructions + glyphInstructionIndices[i],
                       glyphPoints + 2 * static_cast<int64_t>(glyphPointIndices[i]));
    }
  }
  typeface.characterMap = characterMap;
  typeface.glyphAdvances = glyphAdvances;
  typeface.glyphCount = glyphCount;
  typeface.descenderHeight = 0;
  typeface.fontHeight = 0;
  typeface_measure_ink(&typeface, glyphPoints, glyphPointIndices, glyphInstructions,
                       glyphInstructionIndices, glyphInstructionCounts);
  return typeface;
}

void unloadfont(VGPath* glyphPaths, int32_t glyphCount) {
  for (int32_t i = 0; i < glyphCount; ++i) vgDestroyPath(glyphPaths[i]);
}

void typefaces_load() {
  SansTypeface = loadfont(DejaVuSans_glyphPoints, DejaVuSans_glyphPointIndices,
                          DejaVuSans_glyphInstructions, DejaVuSans_glyphInstructionIndices,
                          DejaVuSans_glyphInstructionCounts, DejaVuSans_glyphAdvances,
                          DejaVuSans_characterMap, DejaVuSans_glyphCount);
  SansTypeface.descenderHeight = DejaVuSans_descenderHeight;
  SansTypeface.fontHeight = DejaVuSans_fontHeight;
  SerifTypeface = loadfont(DejaVuSerif_glyphPoints, DejaVuSerif_glyphPointIndices,
                           DejaVuSerif_glyphInstructions, DejaVuSerif_glyphInstructionIndices,
                           DejaVuSerif_glyphInstructionCounts, DejaVuSerif_glyphAdvances,
                           DejaVuSerif_characterMap, DejaVuSerif_glyphCount);
  SerifTypeface.descenderHeight = DejaVuSerif_descenderHeight;
  SerifTypeface.fontHeight = DejaVuSerif_fontHeight;
  MonoTypeface = loadfont(DejaVuSansMono_glyphPoints, DejaVuSansMono_glyphPointIndices,
                          DejaVuSansMono_glyphInstructions, DejaVuSansMono_glyphInstructionIndices,
                          DejaVuSansMono_glyphInstructionCounts, DejaVuSansMono_glyphAdvances,
                          DejaVuSansMono_characterMap, DejaVuSansMono_glyphCount);
  MonoTypeface.descenderHeight = DejaVuSansMono_descenderHeight;
  MonoTypeface.fontHeight = DejaVuSansMono_fontHeight;
}

void typefaces_unload() {
  unloadfont(SansTypeface.glyphPaths, SansTypeface.glyphCount);
  unloadfont(SerifTypeface.glyphPaths, SerifTypeface.glyphCount);
  unloadfont(MonoTypeface.glyphPaths, MonoTypeface.glyphCount);
}
