// Loading the typefaces into VG paths and drawing with them through the real VG layer:
// the records loadfont makes, no path leaked over many surface cycles, and every glyph's
// pixels against FreeType rendering the same glyph straight from the DejaVu font file.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drawkit/drawkit.h"
#include "drawkit/fonts/dejavu.h"
#include "drawkit/typefaces.h"
#include "tests/support/utf8.h"
#include "vg/vg.h"

namespace {

constexpr int32_t kSide = 256;  // surface width and height, pixels

class VgSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vg_context_create(kSide, kSide));
    paint_ = vgCreatePaint();
    vgSetParameteri(paint_, VG_PAINT_TYPE, VG_PAINT_TYPE_COLOR);
    const VGfloat white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    vgSetParameterfv(paint_, VG_PAINT_COLOR, 4, white);
    vgSetPaint(paint_, VG_FILL_PATH);
  }
  void TearDown() override {
    vgDestroyPaint(paint_);
    vg_context_destroy();
  }
  static void clear() {
    const VGfloat transparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    vgSetfv(VG_CLEAR_COLOR, 4, transparent);
    vgClear(0, 0, kSide, kSide);
  }
  // Alpha of every pixel, top row first.
  static std::vector<uint8_t> alpha() {
    std::vector<uint8_t> out(kSide * kSide);
    const uint32_t* pixels = vg_surface_pixels();
    for (int32_t i = 0; i < kSide * kSide; ++i) out[i] = static_cast<uint8_t>(pixels[i] >> 24);
    return out;
  }
  VGPaint paint_ = VG_INVALID_HANDLE;
};

using LoadfontTest = VgSurface;

TEST_F(LoadfontTest, SurfaceOpenFillsTheThreeRecords) {
  const VGint before = vg_live_path_count();
  typefaces_load();
  EXPECT_EQ(vg_live_path_count() - before, 3 * 468);
  struct Expect {
    const Typeface* typeface;
    const int16_t* map;
    const int32_t* advances;
    int32_t descender;
    int32_t height;
  } const rows[] = {
      {&SansTypeface, DejaVuSans_characterMap, DejaVuSans_glyphAdvances, -21712, 91120},
      {&SerifTypeface, DejaVuSerif_characterMap, DejaVuSerif_glyphAdvances, -21424, 90864},
      {&MonoTypeface, DejaVuSansMono_characterMap, DejaVuSansMono_glyphAdvances, -24352, 86832},
  };
  for (const Expect& row : rows) {
    const Typeface& t = *row.typeface;
    EXPECT_EQ(t.glyphCount, 468);
    EXPECT_EQ(t.characterMap, row.map);
    EXPECT_EQ(t.glyphAdvances, row.advances);
    EXPECT_EQ(t.descenderHeight, row.descender);
    EXPECT_EQ(t.fontHeight, row.height);
    for (int32_t i = 0; i < 468; ++i) EXPECT_NE(t.glyphPaths[i], VG_INVALID_HANDLE) << i;
    for (int32_t i = 468; i < kGlyphSlots; ++i) EXPECT_EQ(t.glyphPaths[i], VG_INVALID_HANDLE) << i;
  }
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  typefaces_unload();
  EXPECT_EQ(vg_live_path_count(), before);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

TEST_F(LoadfontTest, GlyphCountsOutsideOneTo500CreateNoPath) {
  for (int32_t count : {501, 100000, 0, -1}) {
    const VGint before = vg_live_path_count();
    Typeface t = loadfont(DejaVuSans_glyphPoints, DejaVuSans_glyphPointIndices,
                          DejaVuSans_glyphInstructions, DejaVuSans_glyphInstructionIndices,
                          DejaVuSans_glyphInstructionCounts, DejaVuSans_glyphAdvances,
                          DejaVuSans_characterMap, count);
    EXPECT_EQ(vg_live_path_count(), before) << count;
    for (VGPath path : t.glyphPaths) EXPECT_EQ(path, VG_INVALID_HANDLE) << count;
    EXPECT_EQ(t.descenderHeight, 0) << count;
    EXPECT_EQ(t.fontHeight, 0) << count;
    if (count > kGlyphSlots) {
      EXPECT_EQ(t.glyphCount, 0);
      EXPECT_EQ(t.characterMap, nullptr);
      EXPECT_EQ(TextWidth("abc", t, 35), 0.0f);
    } else {
      EXPECT_EQ(t.glyphCount, count);
      EXPECT_EQ(t.characterMap, DejaVuSans_characterMap);
    }
    // unloadfont of whatever count the record holds destroys nothing and raises nothing.
    unloadfont(t.glyphPaths, t.glyphCount);
    EXPECT_EQ(vg_live_path_count(), before) << count;
  }
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

TEST_F(LoadfontTest, UnloadfontOfZeroDestroysNothing) {
  typefaces_load();
  const VGint live = vg_live_path_count();
  unloadfont(SansTypeface.glyphPaths, 0);
  unloadfont(SansTypeface.glyphPaths, -5);
  EXPECT_EQ(vg_live_path_count(), live);
  typefaces_unload();
}

// 1,000 opens and closes as the main loop does them: each creates and destroys 3 x 468
// paths, and the text drawn after the last reopen is the text drawn after the first.
TEST_F(LoadfontTest, ThousandCyclesLeakNoPathAndDrawAlike) {
  const VGint before = vg_live_path_count();
  typefaces_load();
  clear();
  Text("Ag 12:34", 10.5f, 60.25f, SansTypeface, 35);
  const std::vector<uint8_t> first = alpha();
  typefaces_unload();
  for (int cycle = 0; cycle < 1000; ++cycle) {
    typefaces_load();
    ASSERT_EQ(vg_live_path_count() - before, 3 * 468) << "cycle " << cycle;
    typefaces_unload();
    ASSERT_EQ(vg_live_path_count(), before) << "cycle " << cycle;
  }
  typefaces_load();
  clear();
  Text("Ag 12:34", 10.5f, 60.25f, SansTypeface, 35);
  EXPECT_TRUE(alpha() == first);
  typefaces_unload();
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

TEST_F(LoadfontTest, NothingVisibleAtPointSizeZeroOrForSkippedText) {
  typefaces_load();
  for (const char* text : {"", " ", "\n\t", "\xC7\xB4\xE2\x82\xAC", "\x80" "abc"}) {
    clear();
    Text(text, 100.0f, 100.0f, SansTypeface, 35);
    for (uint8_t a : alpha()) ASSERT_EQ(a, 0) << "text '" << text << "'";
  }
  clear();
  Text("Hello", 100.0f, 100.0f, SansTypeface, 0);
  for (uint8_t a : alpha()) ASSERT_EQ(a, 0) << "point size 0";
  typefaces_unload();
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

// Glyphs that cannot show are passed over from the pen alone: the pixels are those of
// drawing every glyph (the same record with its ink bounds unknown), under clips that cut
// glyphs at every column, matrices that scale and flip, pens far from the origin, several
// scissor rectangles; and the glyphs passed over are really not drawn (the coverage cache
// counts the fills that reach it).
TEST_F(LoadfontTest, GlyphsOutsideTheClipArePassedOverWithTheSamePixels) {
  typefaces_load();
  // Every drawable character of the map once, twice over: about 940 glyphs.
  std::string text;
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t code = 32; code < kGlyphSlots; ++code) {
      char bytes[4];
      utf8_of(code, bytes);
      text += bytes;
    }
  }
  struct Clip {
    int32_t count;
    VGint rects[8];  // x, y, width, height each
  };
  struct Case {
    const char* name;
    VGfloat sx, sy, tx, ty;  // the matrix Text is drawn under
    VGfloat x, y;
    int32_t size;
  };
  const Case cases[] = {
      {"identity", 1, 1, 0, 0, -9000.375f, 100.25f, 20},
      {"identity, far out", 1, 1, 0, 0, -60000.75f, 120.0f, 48},
      {"scaled and flipped", 2, -1, 30.5f, 250.0f, -4000.25f, 120.5f, 20},
      {"tiny x scale", 0.125f, 1, 3.0f, 0, -3000.0f, 60.0f, 40},
      {"negative size (drawn whole)", 1, 1, 0, 0, 9000.0f, 150.0f, -20},
  };
  // No clip, two rectangles, one above the text; rows 128-129 and 92-93 meet only the tips
  // of the highest and lowest glyphs of the first case (ink rows 93.6 to 128.1).
  std::vector<Clip> clips = {{0, {}},
                             {2, {10, 90, 30, 40, 200, 150, 20, 60}},
                             {1, {0, 200, 256, 56}},
                             {1, {0, 128, 256, 2}},
                             {1, {0, 92, 256, 2}}};
  for (int32_t x = 0; x < kSide; x += 9) clips.push_back({1, {x, 0, 3, kSide}});
  const Typeface* faces[] = {&SansTypeface, &SerifTypeface, &MonoTypeface};
  for (const Typeface* face : faces) {
    Typeface every = *face;  // the same paths, drawn glyph by glyph
    every.inkKnown = false;
    for (const Case& c : cases) {
      for (const Clip& clip : clips) {
        std::vector<uint32_t> pixels[2];
        for (int k = 0; k < 2; ++k) {
          clear();
          vgLoadIdentity();
          vgTranslate(c.tx, c.ty);
          vgScale(c.sx, c.sy);
          if (clip.count > 0) {
            vgSetiv(VG_SCISSOR_RECTS, 4 * clip.count, clip.rects);
            vgSeti(VG_SCISSORING, VG_TRUE);
          }
          Text(text.c_str(), c.x, c.y, k == 0 ? *face : every, c.size);
          vgSeti(VG_SCISSORING, VG_FALSE);
          const uint32_t* p = vg_surface_pixels();
          pixels[k].assign(p, p + kSide * kSide);
        }
        ASSERT_TRUE(pixels[0] == pixels[1])
            << c.name << ", clip " << clip.count << " at x " << clip.rects[0];
      }
    }
  }
  // Passed over means not drawn: with every glyph a square 40,000 pixels wide, a text whose
  // real glyphs all end thousands of pixels left of the clip paints nothing, unless its ink
  // bounds are unknown.
  const VGPath square = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1.0f, 0.0f, 0,
                                     0, VG_PATH_CAPABILITY_ALL);
  vguRect(square, -1000.0f, -1000.0f, 2000.0f, 2000.0f);
  Typeface squares = SansTypeface;
  for (VGPath& path : squares.glyphPaths) path = square;
  for (bool known : {true, false}) {
    squares.inkKnown = known;
    clear();
    const VGint narrow[4] = {200, 0, 3, kSide};
    vgLoadIdentity();
    vgSetiv(VG_SCISSOR_RECTS, 4, narrow);
    vgSeti(VG_SCISSORING, VG_TRUE);
    Text(text.c_str(), -25000.0f, 100.0f, squares, 20);
    vgSeti(VG_SCISSORING, VG_FALSE);
    int32_t painted = 0;
    for (uint8_t a : alpha()) painted += a != 0;
    EXPECT_EQ(painted, known ? 0 : 3 * kSide) << (known ? "ink known" : "ink unknown");
  }
  vgDestroyPath(square);
  vgLoadIdentity();
  typefaces_unload();
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

// --- FreeType's own rendering of the font file as the reference

std::string font_file(const char* pattern) {
  const std::string command = std::string("fc-match -f '%{family}\n%{file}' '") + pattern + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char buffer[4096];
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  const std::string answer(buffer, n);
  const size_t newline = answer.find('\n');
  if (newline == std::string::npos) return "";
  const std::string family = answer.substr(0, newline);
  const std::string wanted = std::string(pattern).substr(0, std::string(pattern).find(':'));
  if (family.find(wanted) == std::string::npos) return "";
  return answer.substr(newline + 1);
}

struct Coverage {
  std::vector<uint8_t>* alpha;  // top row first
};

void collect_spans(int y, int count, const FT_Span* spans, void* user) {
  auto* target = static_cast<Coverage*>(user);
  const int row = kSide - 1 - y;  // spans come y up
  if (row < 0 || row >= kSide) return;
  for (int i = 0; i < count; ++i)
    for (int x = spans[i].x; x < spans[i].x + spans[i].len; ++x)
      if (x >= 0 && x < kSide) (*target->alpha)[row * kSide + x] = spans[i].coverage;
}

// The glyph of a code straight from the font: design units, no hinting, scaled exactly as
// our stored units are (42.5 stored units per design unit, 65536 per point size) and
// placed with its origin at (x, y), in double precision, then rasterized by FreeType.
bool reference_render(FT_Library library, FT_Face face, int32_t code, double x, double y,
                      int32_t point_size, std::vector<uint8_t>* out) {
  out->assign(kSide * kSide, 0);
  if (FT_Load_Char(face, static_cast<FT_ULong>(code), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING))
    return false;
  const FT_Outline& source = face->glyph->outline;
  if (source.n_points == 0) return true;
  FT_Outline copy;
  if (FT_Outline_New(library, source.n_points, source.n_contours, &copy)) return false;
  FT_Outline_Copy(&source, &copy);
  const double scale = 42.5 * point_size / 65536.0;
  for (int i = 0; i < copy.n_points; ++i) {
    copy.points[i].x = std::lround((x + source.points[i].x * scale) * 64.0);
    copy.points[i].y = std::lround((y + source.points[i].y * scale) * 64.0);
  }
  Coverage target{out};
  FT_Raster_Params params{};
  params.source = &copy;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = collect_spans;
  params.user = &target;
  params.clip_box = {0, 0, kSide, kSide};
  const bool ok = FT_Outline_Render(library, &copy, &params) == 0;
  FT_Outline_Done(library, &copy);
  return ok;
}

struct Placement {
  int32_t point_size;
  float x;
  float y;
};

using ReferenceTest = VgSurface;

// Our glyphs differ from the font's only by the rounding of each coordinate to 16 stored
// units (at most 8 / 65536 of the point size: 0.009 pixels at 72 points), by where each
// side rounds to 1/64 pixel, and by how FreeType then splits the curves. Measured here:
// at most 22 levels of 255 in a pixel, 0.23 to 0.30 on average over covered pixels (most
// of it the 16-unit rounding: emulating it in the reference brings the mean to 0.03-0.17).
// A lost implied midpoint, a hole from the fill rule or a misplaced glyph moves far more.
// The glyphs are filled under the fonts' own non-zero rule, as FreeType fills them.
TEST_F(ReferenceTest, EveryGlyphMatchesFreeTypeRenderingTheFontFile) {
  struct Source {
    const char* pattern;
    const Typeface* typeface;
  } const sources[] = {
      {"DejaVu Sans:style=Book", &SansTypeface},
      {"DejaVu Serif:style=Book", &SerifTypeface},
      {"DejaVu Sans Mono:style=Book", &MonoTypeface},
  };
  const Placement placements[] = {{10, 60.25f, 80.5f}, {35, 50.4375f, 70.703125f},
                                  {72, 40.1f, 60.33f}};
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  typefaces_load();
  for (const Source& source : sources) {
    const std::string path = font_file(source.pattern);
    if (path.empty()) {
      FT_Done_FreeType(library);
      typefaces_unload();
      GTEST_SKIP() << source.pattern << " is not installed (fonts-dejavu-core)";
    }
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(library, path.c_str(), 0, &face), 0) << path;
    for (const Placement& at : placements) {
      int max_difference = 0;
      int64_t total_difference = 0;
      int64_t covered_pixels = 0;
      int32_t worst_code = 0;
      for (int32_t code = 33; code < 500; ++code) {
        char text[4];
        utf8_of(code, text);
        clear();
        Text(text, at.x, at.y, *source.typeface, at.point_size);
        const std::vector<uint8_t> ours = alpha();
        std::vector<uint8_t> theirs;
        ASSERT_TRUE(reference_render(library, face, code, at.x, at.y, at.point_size, &theirs))
            << code;
        for (int32_t i = 0; i < kSide * kSide; ++i) {
          const int d = std::abs(int{ours[i]} - int{theirs[i]});
          if (ours[i] != 0 || theirs[i] != 0) ++covered_pixels;
          total_difference += d;
          if (d > max_difference) {
            max_difference = d;
            worst_code = code;
          }
        }
      }
      const double mean = covered_pixels ? double(total_difference) / double(covered_pixels) : 0;
      std::printf("%s at %d points: max difference %d/255 (code %d), mean %.4f over %lld pixels\n",
                  source.pattern, at.point_size, max_difference, worst_code, mean,
                  static_cast<long long>(covered_pixels));
      EXPECT_LE(max_difference, 24) << source.pattern << " at " << at.point_size;
      EXPECT_LE(mean, 0.4) << source.pattern << " at " << at.point_size;
    }
    FT_Done_Face(face);
  }
  typefaces_unload();
  FT_Done_FreeType(library);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

}  // namespace
