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

Typeface metrics_only(const int16_t* character_map, const int32_t* advances,
                      int32_t glyph_count, int32_t descender_height, int32_t font_height) {
  Typeface typeface{};
  typeface.characterMap = character_map;
  typeface.glyphAdvances = advances;
  typeface.glyphCount = glyph_count;
  typeface.descenderHeight = descender_height;
  typeface.fontHeight = font_height;
  for (VGPath& path : typeface.glyphPaths) path = VG_INVALID_HANDLE;
  return typeface;
}

}  // namespace

// Overwrites the records whole: call it only while no surface holds their paths, or the
// paths of the open surface are lost to unloadfont.
void typefaces_bind_metrics() {
  SansTypeface = metrics_only(DejaVuSans_characterMap, DejaVuSans_glyphAdvances,
                              DejaVuSans_glyphCount, DejaVuSans_descenderHeight,
                              DejaVuSans_fontHeight);
  SerifTypeface = metrics_only(DejaVuSerif_characterMap, DejaVuSerif_glyphAdvances,
                               DejaVuSerif_glyphCount, DejaVuSerif_descenderHeight,
                               DejaVuSerif_fontHeight);
  MonoTypeface = metrics_only(DejaVuSansMono_characterMap, DejaVuSansMono_glyphAdvances,
                              DejaVuSansMono_glyphCount, DejaVuSansMono_descenderHeight,
                              DejaVuSansMono_fontHeight);
}
