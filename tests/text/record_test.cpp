// What Text asks of the VG layer, recorded at the layer's door: the linker routes the kit's
// calls of vgDrawPath and vgDestroyPath through the recorders below (--wrap), which note
// the current matrix and the path and then call the real VG function. So the figures are
// the real matrices the real layer draws with.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drawkit/drawkit.h"
#include "drawkit/typefaces.h"
#include "vg/vg.h"

namespace {

struct DrawRecord {
  VGPath path;
  VGbitfield paint_modes;
  VGfloat matrix[9];
  VGint fill_rule;
};

std::vector<DrawRecord> g_draws;
std::vector<VGPath> g_destroyed;

}  // namespace

// The real functions, and the recorders the linker puts in their place (mangled names of
// vgDrawPath(VGPath, VGbitfield) and vgDestroyPath(VGPath)).
extern "C" void __real__Z10vgDrawPathjj(VGPath path, VGbitfield paint_modes);
extern "C" void __real__Z13vgDestroyPathj(VGPath path);

extern "C" void __wrap__Z10vgDrawPathjj(VGPath path, VGbitfield paint_modes) {
  DrawRecord record{path, paint_modes, {}, vgGeti(VG_FILL_RULE)};
  vgGetMatrix(record.matrix);
  g_draws.push_back(record);
  __real__Z10vgDrawPathjj(path, paint_modes);
}

extern "C" void __wrap__Z13vgDestroyPathj(VGPath path) {
  g_destroyed.push_back(path);
  __real__Z13vgDestroyPathj(path);
}

namespace {

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vg_context_create(800, 200));
    typefaces_load();
    g_draws.clear();
    g_destroyed.clear();
  }
  void TearDown() override {
    typefaces_unload();
    vg_context_destroy();
  }
};

std::vector<float> pen_positions() {
  std::vector<float> out;
  for (const DrawRecord& d : g_draws) out.push_back(d.matrix[6]);
  return out;
}

TEST_F(RecordTest, GlyphMatricesAndPenStepsOfTheClockText) {
  // "12:341": the sixth glyph stands where the pen ends after 12:34.
  Text("12:341", 10.0f, 20.0f, SansTypeface, 35);
  ASSERT_EQ(g_draws.size(), 6u);
  const VGfloat first[9] = {35, 0, 0, 0, 35, 0, 10, 20, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(g_draws[0].matrix[i], first[i]) << "element " << i;
  const std::vector<float> expected_pens = {10.0f, 39.573974609375f, 69.14794921875f,
                                            84.810791015625f, 114.384765625f,
                                            143.958740234375f};
  EXPECT_EQ(pen_positions(), expected_pens);
  const char digits[] = "12:341";
  for (size_t i = 0; i < g_draws.size(); ++i) {
    EXPECT_EQ(g_draws[i].path, SansTypeface.glyphPaths[digits[i] - 32]) << "glyph " << i;
    EXPECT_EQ(g_draws[i].paint_modes, VGbitfield{VG_FILL_PATH}) << "glyph " << i;
    EXPECT_EQ(g_draws[i].matrix[7], 20.0f) << "glyph " << i;
    EXPECT_EQ(g_draws[i].fill_rule, VG_NON_ZERO) << "glyph " << i;
  }
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

TEST_F(RecordTest, MidAndEndStartWhereTheWidthSays) {
  struct Case {
    const char* what;
    void (*draw)(const char*, VGfloat, VGfloat, const Typeface&, int32_t);
    float x;
    float first_pen;
  } const cases[] = {
      {"Text", Text, 400.0f, 400.0f},
      {"TextMid", TextMid, 400.0f, 333.0206298828125f},
      {"TextEnd", TextEnd, 795.0f, 661.041259765625f},
  };
  for (const Case& c : cases) {
    g_draws.clear();
    c.draw("12:34", c.x, 30.0f, SansTypeface, 35);
    ASSERT_EQ(g_draws.size(), 5u) << c.what;
    EXPECT_EQ(g_draws[0].matrix[6], c.first_pen) << c.what;
  }
}

// The glyph matrix multiplies the caller's matrix on the right, and the caller's matrix
// and fill rule are back in place afterwards, whatever the text held.
TEST_F(RecordTest, CallersMatrixAndFillRuleAreKeptAndRestored) {
  vgLoadIdentity();
  vgTranslate(100.0f, 50.0f);
  vgScale(2.0f, 0.5f);
  vgSeti(VG_FILL_RULE, VG_EVEN_ODD);
  VGfloat before[9];
  vgGetMatrix(before);
  Text("A", 3.0f, 4.0f, SansTypeface, 10);
  ASSERT_EQ(g_draws.size(), 1u);
  // [2 0 100; 0 0.5 50] x [10 0 3; 0 10 4] = [20 0 106; 0 5 52]
  const VGfloat expected[9] = {20, 0, 0, 0, 5, 0, 106, 52, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(g_draws[0].matrix[i], expected[i]) << "element " << i;
  for (const char* text : {"A", "", "\x80", "ab\xF0\x9F\x98\x80"}) {
    Text(text, 3.0f, 4.0f, SansTypeface, 10);
    VGfloat after[9];
    vgGetMatrix(after);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(after[i], before[i]) << "'" << text << "' element " << i;
    EXPECT_EQ(vgGeti(VG_FILL_RULE), VG_EVEN_ODD) << "'" << text << "'";
  }
}

struct DrawnCase {
  const char* what;
  const char* text;
  std::vector<int32_t> glyphs;  // the glyph indices drawn, in order
};

TEST_F(RecordTest, WhichGlyphsAreDrawn) {
  const DrawnCase cases[] = {
      {"empty", "", {}},
      {"space draws its empty path", " ", {0}},
      {"no-break space likewise", "\xC2\xA0", {128}},
      {"line feed and tab skipped", "a\n\tb", {65, 66}},
      {"missing-character box codes draw the box", "\x7F\xC2\x9F", {95, 127}},
      {"C3 A9", "\xC3\xA9", {201}},
      {"C7 B3, last code", "\xC7\xB3", {467}},
      {"C7 B4 and E2 82 AC skipped", "\xC7\xB4\xE2\x82\xAC", {}},
      {"C0 80 skipped, decoding goes on", "\xC0\x80" "A", {33}},
      {"C3 41 is code 193, no A", "\xC3\x41", {161}},
      {"four-byte sequence ends the text", "ab\xF0\x9F\x98\x80" "cd", {65, 66}},
      {"leading continuation byte", "\x80" "ab", {}},
      {"cut-off sequence ends the text", "a\xE2\x82", {65}},
  };
  for (const DrawnCase& c : cases) {
    g_draws.clear();
    Text(c.text, 0.0f, 0.0f, SansTypeface, 20);
    std::vector<int32_t> drawn;
    for (const DrawRecord& d : g_draws) {
      int32_t glyph = -1;
      for (int32_t g = 0; g < 468; ++g)
        if (SansTypeface.glyphPaths[g] == d.path) glyph = g;
      drawn.push_back(glyph);
    }
    EXPECT_EQ(drawn, c.glyphs) << c.what;
  }
  g_draws.clear();
  const Typeface never_loaded{};
  Text("abc", 0.0f, 0.0f, never_loaded, 20);
  EXPECT_TRUE(g_draws.empty()) << "a record never loaded draws nothing";
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

TEST_F(RecordTest, SurfaceCloseDestroysSansThenSerifThenMonoInSlotOrder) {
  std::vector<VGPath> expected;
  for (const Typeface* t : {&SansTypeface, &SerifTypeface, &MonoTypeface})
    for (int32_t i = 0; i < 468; ++i) expected.push_back(t->glyphPaths[i]);
  typefaces_unload();
  EXPECT_EQ(g_destroyed, expected);
  EXPECT_EQ(vg_live_path_count(), 0);
  typefaces_load();  // for TearDown
}

}  // namespace
