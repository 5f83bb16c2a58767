// Cases with one right answer: colours on whole pixels, clearing and scissoring, the error
// state, handles, matrices, datatypes and segment forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/vg/vg_helpers.h"

namespace {

constexpr VGubyte kRectCommands[5] = {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS,
                                      VG_LINE_TO_ABS, VG_CLOSE_PATH};

VGPath rect_path(VGfloat x, VGfloat y, VGfloat w, VGfloat h) {
  return float_path({VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH},
                    {x, y, x + w, y, x + w, y + h, x, y + h});
}

// Every pixel of the surface equals inside within [x0,x1) x [y0,y1) (user rows) and
// outside elsewhere.
void expect_box(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t inside, uint32_t outside) {
  int64_t wrong = 0;
  for (int32_t y = 0; y < vg_surface_height(); ++y) {
    for (int32_t x = 0; x < vg_surface_width(); ++x) {
      const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
      if (pixel_at(x, y) != (in ? inside : outside)) {
        if (wrong == 0) {
          ADD_FAILURE() << "first wrong pixel at x " << x << ", y " << y << ": " << std::hex
                        << pixel_at(x, y) << " instead of " << (in ? inside : outside);
        }
        ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(VgColour, WholePixelRectGivesExactPremultipliedColours) {
  // Alpha rounds to nearest (a8 = round(a * 255)); each colour channel is
  // round(c8 * a8 / 255). Source-over on transparent leaves exactly that.
  struct Case {
    VGfloat r, g, b, a;
    uint32_t expected;
  };
  const Case cases[] = {
      {51 / 255.0f, 51 / 255.0f, 51 / 255.0f, 0.9f, 0xE62E2E2Eu},  // 230, 46, 46, 46
      {1.0f, 1.0f, 1.0f, 1.0f, 0xFFFFFFFFu},
      {1.0f, 0.0f, 0.0f, 0.5f, 0x80800000u},  // a8 128, r 255 * 128 / 255 = 128
      {0.0f, 0.0f, 0.0f, 0.7f, 0xB3000000u},  // a8 round(178.5) = 179
      {2.0f, -1.0f, std::nanf(""), 1.5f, 0xFFFF0000u},  // clamped to 0..1, NaN as 0
  };
  for (const Case& c : cases) {
    ScopedContext ctx(40, 30);
    fill_with(c.r, c.g, c.b, c.a);
    vgDrawPath(rect_path(5, 4, 20, 10), VG_FILL_PATH);
    expect_box(5, 4, 25, 14, c.expected, 0u);
    EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  }
}

TEST(VgColour, SourceOverOnAnOpaquePixel) {
  ScopedContext ctx(8, 8);
  fill_with(0.0f, 0.0f, 1.0f, 1.0f);
  vgDrawPath(rect_path(0, 0, 8, 8), VG_FILL_PATH);
  fill_with(1.0f, 0.0f, 0.0f, 0.5f);  // premultiplied 128, 128, 0, 0
  vgDrawPath(rect_path(0, 0, 8, 8), VG_FILL_PATH);
  // blue 255 * (255 - 128) / 255 = 127; red 128; alpha 128 + 255 * 127 / 255 = 255
  EXPECT_EQ(pixel_at(3, 3), 0xFF80007Fu);
}

TEST(VgColour, SourceOverIsTheRoundedFormulaForEveryAlpha) {
  // Rows of different premultiplied backgrounds, 37 pixels wide (runs of 4 and the rest),
  // under a full-coverage fill of every alpha: each channel must be
  // src + round(dst * (255 - src_alpha) / 255).
  const VGfloat backgrounds[][4] = {{1, 1, 1, 1}, {0.2f, 0.6f, 1, 0.5f}, {1, 0, 0.3f, 0.9f},
                                    {0.5f, 0.5f, 0.5f, 0.01f}, {0, 0, 0, 0}};
  constexpr int32_t kRows = 5;
  ScopedContext ctx(37, kRows);
  const VGPaint paint = vgCreatePaint();
  vgSetPaint(paint, VG_FILL_PATH);
  const VGPath all = rect_path(0, 0, 37, kRows);
  // Both kernels: the one this CPU gets (NEON on 32-bit ARM that has it) and the portable.
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(vg_blend_kernel(portable));
    for (int32_t a8 = 0; a8 <= 255; ++a8) {
      for (int32_t row = 0; row < kRows; ++row) {
        vgSetfv(VG_CLEAR_COLOR, 4, backgrounds[row]);
        vgClear(0, row, 37, 1);
      }
      uint32_t before[kRows];
      for (int32_t row = 0; row < kRows; ++row) before[row] = pixel_at(0, row);
      const VGfloat rgba[4] = {0.8f, 0.1f, 0.45f, a8 / 255.0f};
      vgSetParameterfv(paint, VG_PAINT_COLOR, 4, rgba);
      vgDrawPath(all, VG_FILL_PATH);
      // The paint alone, premultiplied, as a whole-pixel fill on transparent shows it.
      const uint32_t src = pixel_at(0, kRows - 1);
      ASSERT_EQ(src >> 24, static_cast<uint32_t>(a8));
      for (int32_t row = 0; row < kRows; ++row) {
        uint32_t expected = 0;
        for (int shift = 0; shift < 32; shift += 8) {
          const uint32_t d = (before[row] >> shift) & 0xFFu;
          const uint32_t x = d * (255u - static_cast<uint32_t>(a8));
          expected |= (((src >> shift) & 0xFFu) + (2 * x + 255) / 510) << shift;
        }
        for (int32_t col = 0; col < 37; ++col) {
          ASSERT_EQ(pixel_at(col, row), expected) << "alpha " << a8 << " row " << row << " col " << col;
        }
      }
    }
  }
  vg_blend_kernel(false);
}

TEST(VgColour, CoverageCacheBlendIsTheRoundedFormulaForEveryCoverageAndChannel) {
  // Every coverage against every channel value (each pixel v in all four bytes), for opaque
  // white (the kernel's own case), an opaque colour and translucent ones, in runs of whole
  // groups of 4 and with a tail: each channel must be s + round(d * (255 - s_alpha) / 255),
  // s the colour's channel times coverage / 255 rounded, kept to its byte; with both
  // kernels (NEON on 32-bit ARM that has it, and the portable one).
  ScopedContext ctx(1, 1);
  const uint32_t colours[] = {0xFFFFFFFFu, 0xFF2040E0u, 0x80406020u, 0x01010000u, 0xFEFE7F00u};
  const auto div255 = [](uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; };
  std::vector<uint32_t> pixels(256 * 256 + 3);
  std::vector<uint8_t> coverage(pixels.size());
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(vg_blend_kernel(portable));
    for (const uint32_t colour : colours) {
      for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint32_t>(i % 256) * 0x01010101u;
        coverage[i] = static_cast<uint8_t>(i / 256 % 256);
      }
      vg_coverage_blend_row(pixels.data(), coverage.data(), static_cast<int32_t>(pixels.size()),
                            colour);
      for (size_t i = 0; i < pixels.size(); ++i) {
        const uint32_t d = i % 256;
        const uint32_t c = coverage[i];
        const uint32_t src_alpha = div255((colour >> 24) * c);
        uint32_t expected = 0;
        for (int shift = 0; shift < 32; shift += 8) {
          const uint32_t s = div255(((colour >> shift) & 0xFFu) * c);
          expected |= ((s + div255(d * (255u - src_alpha))) & 0xFFu) << shift;
        }
        ASSERT_EQ(pixels[i], expected) << std::hex << "colour " << colour << std::dec
                                       << " coverage " << c << " channels " << d;
      }
    }
  }
  vg_blend_kernel(false);
}

TEST(VgColour, HalfCoveredPixelsOfAHalfPixelEdge) {
  // The rectangle's right edge at x = 10.5 covers column 10 half: coverage 128 of 255.
  ScopedContext ctx(16, 4);
  fill_with(1.0f, 1.0f, 1.0f, 1.0f);
  vgDrawPath(rect_path(2, 0, 8.5f, 4), VG_FILL_PATH);
  EXPECT_EQ(pixel_at(9, 1), 0xFFFFFFFFu);
  // FreeType's smooth rasterizer gives half a pixel 127 or 128 of 255 (its rounding).
  EXPECT_GE(pixel_at(10, 1) >> 24, 127u);
  EXPECT_LE(pixel_at(10, 1) >> 24, 128u);
  EXPECT_EQ(pixel_at(10, 1) & 0xFFu, pixel_at(10, 1) >> 24);  // white, premultiplied
  EXPECT_EQ(pixel_at(11, 1), 0u);
}

TEST(VgClear, LimitedToSurfaceAndScissor) {
  ScopedContext ctx(50, 40);
  const VGfloat red[4] = {1, 0, 0, 1};
  vgSetfv(VG_CLEAR_COLOR, 4, red);
  vgClear(-100, -100, 1000, 1000);  // beyond every edge: the whole surface
  expect_box(0, 0, 50, 40, 0xFFFF0000u, 0u);

  const VGint rect[4] = {10, 5, 20, 15};
  vgSetiv(VG_SCISSOR_RECTS, 4, rect);
  vgSeti(VG_SCISSORING, VG_TRUE);
  const VGfloat clear[4] = {0, 0, 0, 0};
  vgSetfv(VG_CLEAR_COLOR, 4, clear);
  vgClear(0, 0, 50, 40);
  expect_box(10, 5, 30, 20, 0u, 0xFFFF0000u);

  // Scissoring off again: a clear reaches everything.
  vgSeti(VG_SCISSORING, VG_FALSE);
  vgClear(0, 0, 50, 40);
  expect_box(0, 0, 0, 0, 0u, 0u);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);

  vgClear(0, 0, 0, 10);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
}

TEST(VgScissor, FillsOnlyInsideAndWholeAfterScissoringEnds) {
  ScopedContext ctx(60, 40);
  fill_with(0, 1, 0, 1);
  const VGPath path = rect_path(0, 0, 60, 40);
  const VGint rect[4] = {7, 3, 11, 13};
  vgSetiv(VG_SCISSOR_RECTS, 4, rect);
  vgSeti(VG_SCISSORING, VG_TRUE);
  vgDrawPath(path, VG_FILL_PATH);
  expect_box(7, 3, 18, 16, 0xFF00FF00u, 0u);

  vgSeti(VG_SCISSORING, VG_FALSE);
  fill_with(0, 0, 1, 1);
  vgDrawPath(rect_path(1, 1, 58, 38), VG_FILL_PATH);
  expect_box(1, 1, 59, 39, 0xFF0000FFu, 0u);
}

TEST(VgScissor, CasesOfRectangleLists) {
  struct Case {
    const char* name;
    std::vector<VGint> rects;
    int64_t painted;  // pixels of a 40 x 30 surface painted by a full-surface fill
  };
  const Case cases[] = {
      {"no rectangle hides everything", {}, 0},
      {"an empty rectangle counts for nothing", {5, 5, 0, 10}, 0},
      {"a negative size counts for nothing", {5, 5, -10, 10}, 0},
      {"a rectangle past the edges is cut to the surface", {-10, -10, 30, 20}, 20 * 10},
      {"two overlapping make their union", {0, 0, 10, 10, 5, 5, 10, 10}, 100 + 100 - 25},
      {"far away rectangles draw nothing", {1 << 30, 0, 1 << 30, 10}, 0},
      {"the widest rectangle stays within int", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 0},
      {"from the origin the full range covers all", {0, 0, INT32_MAX, INT32_MAX}, 40 * 30},
  };
  for (const Case& c : cases) {
    ScopedContext ctx(40, 30);
    fill_with(1, 1, 1, 0.5f);
    vgSetiv(VG_SCISSOR_RECTS, static_cast<VGint>(c.rects.size()), c.rects.data());
    vgSeti(VG_SCISSORING, VG_TRUE);
    vgDrawPath(rect_path(-5, -5, 50, 40), VG_FILL_PATH);
    EXPECT_EQ(painted_pixels(), c.painted) << c.name;
    // Each pixel is blended once, also where two rectangles overlap.
    for (int32_t i = 0; i < 40 * 30; ++i) {
      const uint32_t p = vg_surface_pixels()[i];
      if (p != 0) {
        ASSERT_EQ(p, 0x80808080u) << c.name;
      }
    }
    EXPECT_EQ(vgGetError(), VG_NO_ERROR) << c.name;
  }
}

TEST(VgScissor, BadRectangleCountsAndMaximum) {
  ScopedContext ctx(10, 10);
  const VGint three[3] = {0, 0, 5};
  vgSetiv(VG_SCISSOR_RECTS, 3, three);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
  vgSetiv(VG_SCISSOR_RECTS, 4, nullptr);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
  EXPECT_EQ(vgGeti(VG_MAX_SCISSOR_RECTS), 32);
  vgSeti(VG_SCISSORING, 7);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
}

TEST(VgErrors, GetErrorReturnsTheFirstSinceLastCallAndClearsIt) {
  ScopedContext ctx(10, 10);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  vgSeti(VG_FILL_RULE, 12345);          // illegal argument, recorded
  vgDrawPath(0xDEADBEEFu, VG_FILL_PATH);  // bad handle, not recorded: one is pending
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  vgDrawPath(VG_INVALID_HANDLE, VG_FILL_PATH);
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
  EXPECT_STREQ(vg_error_name(VG_BAD_HANDLE_ERROR), "VG_BAD_HANDLE_ERROR");
}

TEST(VgErrors, NoContext) {
  vg_context_destroy();
  EXPECT_EQ(vgGetError(), VG_NO_CONTEXT_ERROR);
  EXPECT_EQ(vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0), VG_INVALID_HANDLE);
  EXPECT_EQ(vg_surface_pixels(), nullptr);
  EXPECT_EQ(vg_live_path_count(), 0);
  vgClear(0, 0, 10, 10);  // harmless
  EXPECT_FALSE(vg_context_create(0, 10));
  EXPECT_FALSE(vg_context_create(10, 16385));
  EXPECT_EQ(vg_surface_pixels(), nullptr);
}

TEST(VgHandles, DestroyedPathDrawsNothingAndIsABadHandle) {
  ScopedContext ctx(20, 20);
  fill_with(1, 1, 1, 1);
  const VGPath path = rect_path(0, 0, 20, 20);
  vgDestroyPath(path);
  ASSERT_EQ(vgGetError(), VG_NO_ERROR);
  // A new path may take the same slot; the old handle must still name nothing.
  const VGPath newer = rect_path(0, 0, 20, 20);
  EXPECT_NE(newer, path);
  vgDrawPath(path, VG_FILL_PATH);
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
  EXPECT_EQ(painted_pixels(), 0);

  // Every call that takes the stale handle refuses it and does nothing.
  const VGubyte move = VG_MOVE_TO_ABS;
  const VGfloat xy[2] = {0, 0};
  vgAppendPathData(path, 1, &move, xy);
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
  vgDestroyPath(path);
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
  vgClearPath(path, VG_PATH_CAPABILITY_ALL);
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
  EXPECT_EQ(vguRect(path, 0, 0, 1, 1), VGU_BAD_HANDLE_ERROR);
  EXPECT_EQ(vguRoundRect(path, 0, 0, 1, 1, 0, 0), VGU_BAD_HANDLE_ERROR);
  vgSetPaint(path, VG_FILL_PATH);  // a path is no paint
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
  vgDrawPath(newer, VG_FILL_PATH);
  EXPECT_EQ(painted_pixels(), 400);
}

TEST(VgHandles, StaleHandlesStayRefusedAcrossContextsAndLiveCountFollows) {
  VGPath old = VG_INVALID_HANDLE;
  {
    ScopedContext ctx(10, 10);
    for (int i = 0; i < 5; ++i) old = rect_path(0, 0, 1, 1);
    EXPECT_EQ(vg_live_path_count(), 5);
    vgDestroyPath(old);
    EXPECT_EQ(vg_live_path_count(), 4);
    vgCreatePaint();
    EXPECT_EQ(vg_live_path_count(), 4);  // paints are not paths
  }
  ScopedContext ctx(10, 10);
  EXPECT_EQ(vg_live_path_count(), 0);
  // Many create/destroy cycles, like a surface closed and reopened: no handle repeats.
  std::vector<VGPath> seen;
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::vector<VGPath> paths;
    for (int i = 0; i < 500; ++i) paths.push_back(rect_path(0, 0, 1, 1));
    EXPECT_EQ(vg_live_path_count(), 500);
    for (VGPath p : paths) vgDestroyPath(p);
    seen.insert(seen.end(), paths.begin(), paths.end());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  vgDrawPath(old, VG_FILL_PATH);
  EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
  EXPECT_EQ(vg_live_path_count(), 0);
}

TEST(VgPaths, BadArgumentsAppendNothing) {
  ScopedContext ctx(20, 20);
  fill_with(1, 1, 1, 1);
  const VGPath path = rect_path(0, 0, 10, 10);
  const VGubyte with_arc[3] = {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_SCCWARC_TO};
  const VGubyte unknown[2] = {VG_MOVE_TO_ABS, 0xF0};
  const VGfloat coords[16] = {10, 10, 20, 10, 20, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    VGint count;
    const VGubyte* commands;
    const void* data;
  };
  const Case cases[] = {
      {"an arc (not in this subset)", 3, with_arc, coords},
      {"an unknown command", 2, unknown, coords},
      {"no segments", 0, kRectCommands, coords},
      {"a negative count", -1, kRectCommands, coords},
      {"no commands", 5, nullptr, coords},
      {"no data", 5, kRectCommands, nullptr},
      {"misaligned data", 1, kRectCommands, reinterpret_cast<const char*>(coords) + 1},
  };
  for (const Case& c : cases) {
    vgAppendPathData(path, c.count, c.commands, c.data);
    EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR) << c.name;
  }
  vgDrawPath(path, VG_FILL_PATH);
  expect_box(0, 0, 10, 10, 0xFFFFFFFFu, 0u);

  EXPECT_EQ(vgCreatePath(1, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0), VG_INVALID_HANDLE);
  EXPECT_EQ(vgGetError(), VG_UNSUPPORTED_PATH_FORMAT_ERROR);
  EXPECT_EQ(vgCreatePath(0, static_cast<VGPathDatatype>(4), 1, 0, 0, 0, 0), VG_INVALID_HANDLE);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
  EXPECT_EQ(vgCreatePath(0, VG_PATH_DATATYPE_F, 0.0f, 0, 0, 0, 0), VG_INVALID_HANDLE);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);

  // Without the append capability a path takes no data.
  const VGPath closed = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_MODIFY);
  vgAppendPathData(closed, 5, kRectCommands, coords);
  EXPECT_EQ(vgGetError(), VG_PATH_CAPABILITY_ERROR);
  EXPECT_EQ(vguRect(closed, 0, 0, 1, 1), VGU_PATH_CAPABILITY_ERROR);
}

TEST(VgPaths, DatatypesWithScaleAndBias) {
  // The same 10 x 6 rectangle at (4, 2) in each datatype: stored = (user - bias) / scale.
  const int8_t s8[8] = {4, 2, 14, 2, 14, 8, 4, 8};                   // scale 1, bias 0
  const int16_t s16[8] = {2, 1, 7, 1, 7, 4, 2, 4};                   // scale 2, bias 0
  const int32_t s32[8] = {0, -65536, 655360, -65536, 655360, 327680, 0, 327680};  // 2^-16, bias 4
  const float f[8] = {3, 1, 13, 1, 13, 7, 3, 7};                      // scale 1, bias 1
  struct Case {
    const char* name;
    VGPathDatatype type;
    VGfloat scale, bias;
    const void* data;
    int32_t x0, y0;
  };
  const Case cases[] = {
      {"S_8", VG_PATH_DATATYPE_S_8, 1.0f, 0.0f, s8, 4, 2},
      {"S_16 scaled", VG_PATH_DATATYPE_S_16, 2.0f, 0.0f, s16, 4, 2},
      // As the glyph tables are read: 65536 stored units make one user unit; bias adds 4.
      {"S_32 at 2^-16 with bias", VG_PATH_DATATYPE_S_32, 1.0f / 65536.0f, 4.0f, s32, 4, 3},
      {"F with bias", VG_PATH_DATATYPE_F, 1.0f, 1.0f, f, 4, 2},
  };
  for (const Case& c : cases) {
    ScopedContext ctx(20, 12);
    fill_with(1, 1, 1, 1);
    const VGPath path = vgCreatePath(VG_PATH_FORMAT_STANDARD, c.type, c.scale, c.bias, 0, 0,
                                     VG_PATH_CAPABILITY_ALL);
    vgAppendPathData(path, 5, kRectCommands, c.data);
    vgDrawPath(path, VG_FILL_PATH);
    ASSERT_EQ(vgGetError(), VG_NO_ERROR) << c.name;
    SCOPED_TRACE(c.name);
    expect_box(c.x0, c.y0, c.x0 + 10, c.y0 + 6, 0xFFFFFFFFu, 0u);
  }
}

TEST(VgPaths, SegmentFormsGiveTheSameSquare) {
  // An 8 x 8 square at (2, 2) written in several ways, appended in one or two pieces.
  struct Case {
    const char* name;
    std::vector<VGubyte> first, second;
    std::vector<VGfloat> first_coords, second_coords;
  };
  const Case cases[] = {
      {"absolute lines", {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH},
       {}, {2, 2, 10, 2, 10, 10, 2, 10}, {}},
      {"relative lines", {VG_MOVE_TO_REL, VG_LINE_TO_REL, VG_LINE_TO_REL, VG_LINE_TO_REL, VG_CLOSE_PATH},
       {}, {2, 2, 8, 0, 0, 8, -8, 0}, {}},
      {"h and v lines", {VG_MOVE_TO_ABS, VG_HLINE_TO_ABS, VG_VLINE_TO_REL, VG_HLINE_TO_REL}, {},
       {2, 2, 10, 8, -8}, {}},
      {"no close: a fill closes it", {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS},
       {}, {2, 2, 10, 2, 10, 10, 2, 10}, {}},
      {"continued in a second append, relative to the pen",
       {VG_MOVE_TO_ABS, VG_LINE_TO_ABS}, {VG_LINE_TO_REL, VG_HLINE_TO_REL, VG_CLOSE_PATH},
       {2, 2, 10, 2}, {0, 8, -8}},
      {"straight quadratics and cubics",
       {VG_MOVE_TO_ABS, VG_QUAD_TO_ABS, VG_CUBIC_TO_ABS, VG_SQUAD_TO_ABS}, {VG_SCUBIC_TO_ABS},
       {2, 2, 6, 2, 10, 2, 10, 4, 10, 8, 10, 10, 2, 10}, {2, 2, 2, 2}},
      {"close then a segment without a move starts at the old start",
       {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH, VG_LINE_TO_ABS, VG_LINE_TO_ABS,
        VG_CLOSE_PATH},
       {}, {2, 2, 10, 2, 10, 10, 10, 10, 2, 10}, {}},
  };
  for (const Case& c : cases) {
    ScopedContext ctx(12, 12);
    fill_with(1, 1, 1, 1);
    vgSeti(VG_FILL_RULE, VG_NON_ZERO);
    const VGPath path = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
    const VGfloat none = 0;
    vgAppendPathData(path, static_cast<VGint>(c.first.size()), c.first.data(),
                     c.first_coords.empty() ? &none : c.first_coords.data());
    if (!c.second.empty()) {
      vgAppendPathData(path, static_cast<VGint>(c.second.size()), c.second.data(),
                       c.second_coords.empty() ? &none : c.second_coords.data());
    }
    vgDrawPath(path, VG_FILL_PATH);
    ASSERT_EQ(vgGetError(), VG_NO_ERROR) << c.name;
    SCOPED_TRACE(c.name);
    expect_box(2, 2, 10, 10, 0xFFFFFFFFu, 0u);
  }
}

TEST(VgFill, EvenOddAndNonZeroRules) {
  // An outer 16 x 16 square with an inner 8 x 8 one, the inner drawn in the same or the
  // opposite direction.
  struct Case {
    VGint rule;
    bool inner_reversed;
    uint32_t hole;
  };
  const Case cases[] = {
      {VG_EVEN_ODD, false, 0u},
      {VG_EVEN_ODD, true, 0u},
      {VG_NON_ZERO, false, 0xFFFFFFFFu},
      {VG_NON_ZERO, true, 0u},
  };
  for (const Case& c : cases) {
    ScopedContext ctx(20, 20);
    fill_with(1, 1, 1, 1);
    if (c.rule != VG_EVEN_ODD) vgSeti(VG_FILL_RULE, c.rule);
    const VGfloat in[8] = {6, 6, 14, 6, 14, 14, 6, 14};
    const VGfloat in_rev[8] = {6, 6, 6, 14, 14, 14, 14, 6};
    const VGfloat* inner = c.inner_reversed ? in_rev : in;
    const VGPath path = float_path(
        {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH, VG_MOVE_TO_ABS,
         VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH},
        {2, 2, 18, 2, 18, 18, 2, 18, inner[0], inner[1], inner[2], inner[3], inner[4], inner[5],
         inner[6], inner[7]});
    vgDrawPath(path, VG_FILL_PATH);
    EXPECT_EQ(pixel_at(3, 3), 0xFFFFFFFFu);
    EXPECT_EQ(pixel_at(10, 10), c.hole) << "rule " << c.rule << " reversed " << c.inner_reversed;
  }
}

TEST(VgFill, PaintModesAndStrokes) {
  ScopedContext ctx(20, 20);
  fill_with(1, 1, 1, 1);
  const VGPath path = rect_path(2, 2, 10, 10);
  // Strokes are not drawn by this subset (the program strokes with width 0 only).
  vgSetf(VG_STROKE_LINE_WIDTH, 0.0f);
  vgDrawPath(path, VG_STROKE_PATH);
  EXPECT_EQ(painted_pixels(), 0);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  vgDrawPath(path, 0);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
  vgDrawPath(path, 8);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
  EXPECT_EQ(painted_pixels(), 0);
  vgDrawPath(path, VG_FILL_PATH | VG_STROKE_PATH);
  EXPECT_EQ(painted_pixels(), 100);
  // The default paint (no paint bound) is opaque black.
  vgSetPaint(VG_INVALID_HANDLE, VG_FILL_PATH);
  vgDrawPath(rect_path(0, 0, 1, 1), VG_FILL_PATH);
  EXPECT_EQ(pixel_at(0, 0), 0xFF000000u);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

TEST(VgMatrix, ElementOrderAndComposition) {
  ScopedContext ctx(40, 40);
  EXPECT_EQ(vgGeti(VG_MATRIX_MODE), VG_MATRIX_PATH_USER_TO_SURFACE);
  // sx, shy, w0, shx, sy, w1, tx, ty, w2: the projective row is forced to 0, 0, 1.
  const VGfloat m[9] = {2, 0, 0.5f, 0, 3, 0.25f, 5, 7, 9};
  vgLoadMatrix(m);
  VGfloat got[9];
  vgGetMatrix(got);
  const VGfloat expected[9] = {2, 0, 0, 0, 3, 0, 5, 7, 1};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(got[k], expected[k]) << "element " << k;

  // The unit square at the origin lands on x 5..7, y 7..10.
  fill_with(1, 1, 1, 1);
  const VGPath unit = rect_path(0, 0, 1, 1);
  vgDrawPath(unit, VG_FILL_PATH);
  expect_box(5, 7, 7, 10, 0xFFFFFFFFu, 0u);

  // vgMultMatrix multiplies on the right: the text's glyph matrix (size, pen, baseline)
  // applies first. Translate by (10, 20), then a glyph matrix of size 4 at pen (1, 2).
  vgLoadIdentity();
  vgTranslate(10, 20);
  const VGfloat glyph[9] = {4, 0, 0, 0, 4, 0, 1, 2, 1};
  vgMultMatrix(glyph);
  vgGetMatrix(got);
  const VGfloat product[9] = {4, 0, 0, 0, 4, 0, 11, 22, 1};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(got[k], product[k]) << "element " << k;

  // A shear shows which element is which: shx moves x by y.
  vgLoadIdentity();
  const VGfloat shear[9] = {1, 0, 0, 1, 1, 0, 0, 0, 1};  // x' = x + y
  vgLoadMatrix(shear);
  vgScale(1, 1);
  VGfloat back[9];
  vgGetMatrix(back);
  EXPECT_EQ(back[3], 1.0f);
  EXPECT_EQ(back[1], 0.0f);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  vgLoadMatrix(nullptr);
  EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
}

TEST(VgMatrix, GlyphPathAsTheTextDrawsIt) {
  // A glyph-like square of 0.5 x 0.5 point sizes in stored units (2^-16), drawn at point
  // size 20 with the text's glyph matrix at pen (3, 4): a 10 x 10 square at (3, 4).
  ScopedContext ctx(30, 30);
  fill_with(1, 1, 1, 1);
  const VGPath glyph = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_32, 1.0f / 65536.0f,
                                    0.0f, 0, 0, VG_PATH_CAPABILITY_ALL);
  const int32_t points[8] = {0, 0, 32768, 0, 32768, 32768, 0, 32768};
  vgAppendPathData(glyph, 5, kRectCommands, points);
  const VGfloat m[9] = {20, 0, 0, 0, 20, 0, 3, 4, 1};
  vgLoadMatrix(m);
  vgDrawPath(glyph, VG_FILL_PATH);
  expect_box(3, 4, 13, 14, 0xFFFFFFFFu, 0u);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

TEST(VgRobustness, HugeAndNonFiniteCoordinatesAreSafeAndQuick) {
  ScopedContext ctx(64, 48);
  fill_with(1, 1, 1, 1);
  const VGfloat inf = std::numeric_limits<VGfloat>::infinity();
  const VGfloat nan = std::numeric_limits<VGfloat>::quiet_NaN();
  struct Case {
    const char* name;
    VGfloat x0, y0, x1, y1;
    int64_t painted;
  };
  const Case cases[] = {
      {"the whole int range", -2147483648.0f, -2147483648.0f, 2147483648.0f, 2147483648.0f, 64 * 48},
      {"a band from far left", -2147483648.0f, 10, 20, 15, 20 * 5},
      {"far away", 1e30f, 1e30f, 2e30f, 2e30f, 0},
      {"to infinity", 0, 0, inf, inf, 64 * 48},
      {"not a number", nan, 0, 10, 10, -1},  // anything, but no crash
  };
  for (const Case& c : cases) {
    vgClear(0, 0, 64, 48);
    const auto start = std::chrono::steady_clock::now();
    vgDrawPath(float_path({VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS},
                          {c.x0, c.y0, c.x1, c.y0, c.x1, c.y1, c.x0, c.y1}),
               VG_FILL_PATH);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (c.painted >= 0) {
      EXPECT_EQ(painted_pixels(), c.painted) << c.name;
    }
    EXPECT_LT(ms, 500.0) << c.name;  // a guard against walking billions of cells, not a benchmark
  }
  // Matrices of huge or non-finite values: no crash; a non-finite one draws nothing.
  const VGfloat wild[9] = {1e30f, nan, 0, inf, -1e30f, 0, nan, 1e38f, 1};
  vgClear(0, 0, 64, 48);
  vgLoadMatrix(wild);
  vgDrawPath(rect_path(0, 0, 10, 10), VG_FILL_PATH);
  EXPECT_EQ(painted_pixels(), 0);
  const VGfloat huge[9] = {3e38f, -3e38f, 0, 3e38f, 3e38f, 0, -3e38f, 3e38f, 1};
  vgLoadMatrix(huge);
  vgDrawPath(rect_path(-1e30f, -1e30f, 2e30f, 2e30f), VG_FILL_PATH);
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

// Share of pixel [x, x+1) x [y, y+1) below the line y = a + k x: the integral over the
// column of the line's height in the pixel, clamped to 0..1, which is linear between the
// places where the line enters and leaves the pixel's row, so the trapezoid rule on those
// pieces is exact.
double area_below(double a, double k, int32_t x, int32_t y) {
  auto height = [&](double s) { return std::clamp(a + k * s - y, 0.0, 1.0); };
  double cuts[4] = {double(x), 0, 0, 0};
  int n = 1;
  if (k != 0) {
    double s0 = (y - a) / k, s1 = (y + 1 - a) / k;
    if (s0 > s1) std::swap(s0, s1);
    if (s0 > x && s0 < x + 1) cuts[n++] = s0;
    if (s1 > x && s1 < x + 1) cuts[n++] = s1;
  }
  cuts[n++] = x + 1;
  double sum = 0;
  for (int i = 0; i + 1 < n; ++i) sum += (cuts[i + 1] - cuts[i]) * (height(cuts[i]) + height(cuts[i + 1])) / 2;
  return sum;
}

// Edges far longer than FreeType's rasterizer takes on 32-bit builds (32768 pixels) are
// folded onto a box around the clip box first; the pixels inside must still be the exact
// area, under both rules and a scissor, however far away the vertices are.
TEST(VgRobustness, HugeEdgesGiveTheExactAreaInside) {
  constexpr int32_t kW = 64, kH = 48;
  ScopedContext ctx(kW, kH);
  fill_with(1, 1, 1, 1);
  struct Case {
    const char* name;
    double a, k, reach;  // the line y = a + k x between x = -reach and x = +reach
    VGint rule;
    bool scissor;
  };
  const Case cases[] = {
      {"gentle slope, vertices half a million pixels away", 20.3, 0.01, 5e5, VG_NON_ZERO, false},
      {"steep slope", -150.4, 7.3, 1e5, VG_EVEN_ODD, false},
      {"falling, three million pixels away", 40.2, -0.37, 3e6, VG_NON_ZERO, false},
      {"quarter slope, two million pixels away", 11.7, 0.25, 2e6, VG_NON_ZERO, false},
      {"under a scissor", 30.6, -0.8, 1e6, VG_EVEN_ODD, true},
  };
  const VGint scissor[4] = {10, 5, 31, 30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vgSeti(VG_SCISSORING, VG_FALSE);
    vgClear(0, 0, kW, kH);
    vgSeti(VG_FILL_RULE, c.rule);
    if (c.scissor) {
      vgSetiv(VG_SCISSOR_RECTS, 4, scissor);
      vgSeti(VG_SCISSORING, VG_TRUE);
    }
    // The third vertex far below the surface, so that inside the surface the triangle is
    // the half-plane below the line.
    const VGfloat tri[6] = {static_cast<VGfloat>(-c.reach), static_cast<VGfloat>(c.a - c.k * c.reach),
                            static_cast<VGfloat>(c.reach), static_cast<VGfloat>(c.a + c.k * c.reach),
                            32, static_cast<VGfloat>(-3 * c.reach * (1 + std::fabs(c.k)))};
    const VGubyte commands[4] = {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH};
    const VGPath path = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
    vgAppendPathData(path, 4, commands, tri);
    // The vertices as the path holds them (floats), for the expectation.
    const double a = tri[1] + (tri[3] - tri[1]) * (0.0 - tri[0]) / (tri[2] - tri[0]);
    const double k = (double{tri[3]} - tri[1]) / (double{tri[2]} - tri[0]);
    vgDrawPath(path, VG_FILL_PATH);
    vgDestroyPath(path);
    int worst = 0;
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        const bool shown = !c.scissor || (x >= scissor[0] && x < scissor[0] + scissor[2] && y >= scissor[1] &&
                                          y < scissor[1] + scissor[3]);
        const int want = shown ? static_cast<int>(std::lround(255 * area_below(a, k, x, y))) : 0;
        worst = std::max(worst, std::abs(static_cast<int>(pixel_at(x, y) >> 24) - want));
      }
    }
    EXPECT_LE(worst, 2);  // FreeType's coverage rounds differently from lround: one step
  }
}

// FreeType keeps a band's cells in a fixed pool and gives up on an outline one of whose
// rows holds more cells than fit (a few hundred on 64-bit builds, more on 32-bit ones): a
// long nearly flat edge across a wide surface must still be drawn whole, on every build.
TEST(VgRobustness, LongFlatEdgesAcrossAWideSurfaceAreDrawnWhole) {
  constexpr int32_t kW = 16000, kH = 8;
  ScopedContext ctx(kW, kH);
  ASSERT_TRUE(ctx.ok);
  fill_with(1, 1, 1, 1);
  vgDrawPath(float_path({VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH}, {0, 0, kW, kH, kW, 0}),
             VG_FILL_PATH);
  int worst = 0;
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      const int want = static_cast<int>(std::lround(255 * area_below(0, double{kH} / kW, x, y)));
      worst = std::max(worst, std::abs(static_cast<int>(pixel_at(x, y) >> 24) - want));
    }
  }
  EXPECT_LE(worst, 2);
}

// A huge path that folding turns into more points than a FreeType outline holds is drawn
// in parts of the surface, each folded on its own: 8191 diagonal stripes from far corner to
// far corner, each crossing a long surface. Stripe c lies between y = x + c and y = x + c + 1
// for every even c, so one half of every pixel is in a stripe.
TEST(VgRobustness, FoldedOutlinesTooBigForOneOutlineAreDrawnInParts) {
  constexpr int32_t kW = 16378, kH = 4;  // diagonals y - x from -16377 to 3
  ScopedContext ctx(kW, kH);
  ASSERT_TRUE(ctx.ok);
  fill_with(1, 1, 1, 1);
  vgSeti(VG_FILL_RULE, VG_NON_ZERO);
  constexpr VGfloat kFar = 1e6f;
  std::vector<VGubyte> commands;
  std::vector<VGfloat> coords;
  for (int n = 0; n + 4 <= 32767; n += 4) {
    const VGfloat c = static_cast<VGfloat>(2 - n / 2);  // 2 down to -16378
    commands.insert(commands.end(), {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH});
    coords.insert(coords.end(), {-kFar, -kFar + c, kFar, kFar + c, kFar, kFar + c + 1, -kFar, -kFar + c + 1});
  }
  const VGPath path = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
  vgAppendPathData(path, static_cast<VGint>(commands.size()), commands.data(), coords.data());
  ASSERT_EQ(vgGetError(), VG_NO_ERROR);
  vgDrawPath(path, VG_FILL_PATH);
  vgDestroyPath(path);
  int worst = 0;
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) worst = std::max(worst, std::abs(static_cast<int>(pixel_at(x, y) >> 24) - 128));
  }
  EXPECT_LE(worst, 1);
}

TEST(VgVgu, ArgumentsAndShapes) {
  ScopedContext ctx(40, 40);
  fill_with(1, 1, 1, 1);
  const VGPath path = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
  struct Case {
    VGfloat w, h;
    VGUErrorCode expected;
  };
  const Case cases[] = {{0, 5, VGU_ILLEGAL_ARGUMENT_ERROR},
                        {5, 0, VGU_ILLEGAL_ARGUMENT_ERROR},
                        {-5, 5, VGU_ILLEGAL_ARGUMENT_ERROR},
                        {5, -1, VGU_ILLEGAL_ARGUMENT_ERROR}};
  for (const Case& c : cases) {
    EXPECT_EQ(vguRect(path, 0, 0, c.w, c.h), c.expected);
    EXPECT_EQ(vguRoundRect(path, 0, 0, c.w, c.h, 2, 2), c.expected);
  }
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);  // VGU reports through its return value only
  vgDrawPath(path, VG_FILL_PATH);
  EXPECT_EQ(painted_pixels(), 0);

  // Arcs larger than the rectangle are clamped: the rounded rectangle becomes an ellipse
  // (corners empty, centre and edge middles full); arc 0 gives the plain rectangle.
  EXPECT_EQ(vguRoundRect(path, 10, 10, 20, 20, 100, 100), VGU_NO_ERROR);
  vgDrawPath(path, VG_FILL_PATH);
  EXPECT_EQ(pixel_at(10, 10), 0u);
  EXPECT_EQ(pixel_at(29, 29), 0u);
  EXPECT_EQ(pixel_at(20, 20), 0xFFFFFFFFu);
  EXPECT_EQ(pixel_at(11, 20), 0xFFFFFFFFu);
  EXPECT_EQ(pixel_at(20, 28), 0xFFFFFFFFu);
  vgClearPath(path, VG_PATH_CAPABILITY_ALL);
  vgClear(0, 0, 40, 40);
  EXPECT_EQ(vguRoundRect(path, 10, 10, 20, 20, 0, -3), VGU_NO_ERROR);
  vgDrawPath(path, VG_FILL_PATH);
  expect_box(10, 10, 30, 30, 0xFFFFFFFFu, 0u);
}

}  // namespace
