// The coverage cache against plain rasterizing: the same fills with it on and off give the
// same pixels bit for bit, at whole-pixel and fractional offsets, under one and several
// scissor rectangles, in both fill rules, and past its bounds (an outline too large to
// keep, a cache that has filled up), where it falls back to rasterizing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/vg/vg_helpers.h"

namespace {

// A ring (two contours, the inner one drawn the other way round) with curved sides, and a
// crossing stroke over it, so that coverage varies and both fill rules differ.
VGPath ring(VGfloat r) {
  const VGfloat k = 0.55f * r;
  const VGfloat i = 0.5f * r;
  const VGfloat ik = 0.55f * i;
  return float_path(
      {VG_MOVE_TO_ABS, VG_CUBIC_TO_ABS, VG_CUBIC_TO_ABS, VG_CUBIC_TO_ABS, VG_CUBIC_TO_ABS,
       VG_CLOSE_PATH, VG_MOVE_TO_ABS, VG_CUBIC_TO_ABS, VG_CUBIC_TO_ABS, VG_CUBIC_TO_ABS,
       VG_CUBIC_TO_ABS, VG_CLOSE_PATH, VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS,
       VG_LINE_TO_ABS, VG_CLOSE_PATH},
      {r, 0, r, k, k, r, 0, r, -k, r, -r, k, -r, 0, -r, -k, -k, -r, 0, -r, k, -r, r, -k, r, 0,
       i, 0, i, -ik, ik, -i, 0, -i, -ik, -i, -i, -ik, -i, 0, -i, ik, -ik, i, 0, i, ik, i, i, ik, i, 0,
       -1.2f * r, -0.1f * r, 1.2f * r, 0.3f * r, 1.2f * r, 0.45f * r, -1.2f * r, 0.05f * r});
}

struct Draw {
  VGfloat x, y;  // translation
  int path;      // 0 small, 1 medium, 2 too large to keep (4200 px), 3 large (960 px),
                 // 4 between 0 and 1 (48 px)
  VGint fill_rule;
  int scissor;  // 0 none, 1 one rectangle, 2 three apart, 3 three overlapping
};

struct Result {
  std::vector<uint32_t> pixels;
  VgCoverageCacheStats stats;
};

Result run(const std::vector<Draw>& draws, bool cache, int32_t side) {
  ScopedContext context(side, side);
  EXPECT_TRUE(context.ok);
  // Translucent (blending order shows), opaque white and opaque blue: the blender's three
  // cases.
  const VGPaint paints[3] = {fill_with(0.9f, 0.6f, 0.2f, 0.7f), fill_with(1, 1, 1, 1),
                             fill_with(0.1f, 0.2f, 0.9f, 1)};
  vg_coverage_cache_enable(cache ? VG_TRUE : VG_FALSE);
  int32_t n = 0;
  VGPath paths[5] = {ring(9.3f), ring(40.0f), ring(2100.0f), ring(400.0f), ring(20.0f)};
  for (const Draw& d : draws) {
    vgSetPaint(paints[n++ % 7 < 5 ? 0 : (n % 2 == 0 ? 1 : 2)], VG_FILL_PATH);
    vgLoadIdentity();
    vgTranslate(d.x, d.y);
    vgSeti(VG_FILL_RULE, d.fill_rule);
    const VGint one[4] = {20, 15, 70, 50};
    const VGint apart[12] = {5, 5, 40, 20, 5, 30, 50, 20, 60, 0, 10, 100};
    const VGint overlapping[12] = {5, 5, 40, 40, 30, 30, 50, 20, 60, 0, 10, 100};
    if (d.scissor == 0) {
      vgSeti(VG_SCISSORING, VG_FALSE);
    } else {
      vgSetiv(VG_SCISSOR_RECTS, d.scissor == 1 ? 4 : 12,
              d.scissor == 1 ? one : (d.scissor == 2 ? apart : overlapping));
      vgSeti(VG_SCISSORING, VG_TRUE);
    }
    vgDrawPath(paths[d.path], VG_FILL_PATH);
  }
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  Result r;
  r.pixels.assign(vg_surface_pixels(), vg_surface_pixels() + side * side);
  r.stats = vg_coverage_cache_stats();
  return r;
}

TEST(CoverageCache, SameFillsGiveTheSamePixelsWithAndWithoutIt) {
  std::vector<Draw> draws;
  for (int step = 0; step < 40; ++step) {
    for (VGfloat frac : {0.0f, 0.25f, 0.7f}) {
      for (int scissor = 0; scissor < 4; ++scissor) {
        const VGint rule = step % 2 == 0 ? VG_NON_ZERO : VG_EVEN_ODD;
        // Whole-pixel steps, starting partly outside the surface and leaving it.
        draws.push_back({-15.0f + 3 * step + frac, 40.0f - step + frac, 0, rule, scissor});
        draws.push_back({120.0f - 4 * step + frac, 60.0f + frac * 2, 1, rule, scissor});
      }
    }
  }
  const Result off = run(draws, false, 100);
  const Result on = run(draws, true, 100);
  EXPECT_TRUE(on.pixels == off.pixels);
  EXPECT_EQ(off.stats.hits + off.stats.misses, 0u);
  // Each shape, offset and rule is rasterized once; everything else is a hit, but for the
  // overlapping scissor rectangles, which it leaves to the rasterizer.
  EXPECT_GT(on.stats.hits, 10 * on.stats.misses);
  EXPECT_GT(on.stats.uncached, 0u);
  EXPECT_LE(on.stats.uncached, draws.size() / 4);
}

TEST(CoverageCache, PastItsBoundsItRasterizesAndStaysExact) {
  std::vector<Draw> draws;
  // Too large to keep: 5040 pixels across.
  for (int step = 0; step < 3; ++step) draws.push_back({50.0f + step, 50.0f, 2, VG_NON_ZERO, 0});
  // Large outlines at ever new fractional offsets until the span store is full, then a
  // small one that no longer gets in, and one of the large ones again, which does.
  for (int step = 0; step < 12; ++step) {
    draws.push_back({50.0f + step / 64.0f, 50.0f, 3, VG_NON_ZERO, step % 3});
  }
  draws.push_back({30.3f, 30.3f, 0, VG_EVEN_ODD, 0});
  draws.push_back({52.0f, 50.0f, 3, VG_NON_ZERO, 2});
  const Result off = run(draws, false, 100);
  const Result on = run(draws, true, 100);
  EXPECT_TRUE(on.pixels == off.pixels);
  EXPECT_GE(on.stats.uncached, 5u);  // the three too large, the ones past the full store
  EXPECT_GE(on.stats.hits, 1u);      // the large one again, from what was kept
  EXPECT_LE(on.stats.bytes_used, int64_t{6} << 20);
}

// Outlines wholly inside the surface at ever new fractional offsets until the store is
// full, so that the last ones kept find room for their coverage but not for the group lists
// that blend them fast, then all of them again one whole pixel further (hits: those with
// lists and those without).
TEST(CoverageCache, EntriesKeptWithoutTheirGroupListsStayExact) {
  std::vector<Draw> draws;
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < 1200; ++k) {
      draws.push_back({50.0f + pass + (k % 64) / 64.0f, 50.0f + (k / 64) / 64.0f, 4,
                       VG_NON_ZERO, 0});
    }
  }
  const Result off = run(draws, false, 100);
  const Result on = run(draws, true, 100);
  EXPECT_TRUE(on.pixels == off.pixels);
  EXPECT_GT(on.stats.uncached, 0u);  // the store did fill up
  EXPECT_GT(on.stats.hits, 500u);
}

}  // namespace

namespace {

// A glyph-like path: 32-bit coordinates scaled by 2^-16, drawn under an integer point size
// and pen positions on the 2^-16 grid, which the cache finds by path and matrix alone.
std::vector<uint32_t> glyph_run(bool cache, VgCoverageCacheStats* stats) {
  ScopedContext context(120, 80);
  EXPECT_TRUE(context.ok);
  fill_with(1, 1, 1, 1);
  const VGPath glyph = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_32, 1.0f / 65536.0f,
                                    0.0f, 0, 0, VG_PATH_CAPABILITY_ALL);
  const VGubyte commands[] = {VG_MOVE_TO_ABS, VG_QUAD_TO_ABS, VG_QUAD_TO_ABS, VG_LINE_TO_ABS,
                              VG_CLOSE_PATH, VG_MOVE_TO_ABS, VG_CUBIC_TO_ABS, VG_CLOSE_PATH};
  const VGint coords[] = {3000,  0,     40000, 5000, 30000, 60000, 20000, 70001,
                          2000,  60000, 10000, 9000, 50000, 20000, 60000, 61000, 7000, 50000,
                          9000,  30000};
  vgAppendPathData(glyph, 8, commands, coords);
  vg_coverage_cache_enable(cache ? VG_TRUE : VG_FALSE);
  for (int step = 0; step < 60; ++step) {
    for (int copy = 0; copy < 3; ++copy) {
      vgLoadIdentity();
      // Pens as Text forms them: a whole start plus float advances (multiples of 2^-16).
      const float pen = static_cast<float>(100 - 2 * step) + copy * (31337.0f * 0x1p-16f * 30.0f);
      vgTranslate(pen, 20.0f);
      vgScale(30.0f, 30.0f);
      vgDrawPath(glyph, VG_FILL_PATH);
    }
  }
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  *stats = vg_coverage_cache_stats();
  return std::vector<uint32_t>(vg_surface_pixels(), vg_surface_pixels() + 120 * 80);
}

TEST(CoverageCache, GlyphsOnTheGridHitByPathAndMatrix) {
  VgCoverageCacheStats off_stats{}, on_stats{};
  const std::vector<uint32_t> off = glyph_run(false, &off_stats);
  const std::vector<uint32_t> on = glyph_run(true, &on_stats);
  EXPECT_TRUE(on == off);
  EXPECT_NE(std::count(off.begin(), off.end(), 0u), static_cast<ptrdiff_t>(off.size()));
  EXPECT_LE(on_stats.misses, 3u);  // one per fractional offset
  EXPECT_GE(on_stats.hits, 150u);
}

}  // namespace

namespace {

// A path refilled before every draw (as the kit's rectangles are) names new data each
// time: the fast keys of the gone data fill the fast table, which starts over when full,
// so that a glyph first drawn after that still gets a fast key, and stays exact.
std::vector<uint32_t> refill_run(bool cache, VgCoverageCacheStats* stats) {
  ScopedContext context(64, 64);
  EXPECT_TRUE(context.ok);
  fill_with(0.2f, 0.9f, 0.4f, 0.1f);
  const VGPath shape = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1.0f, 0.0f, 0, 0,
                                    VG_PATH_CAPABILITY_ALL);
  const VGPath glyph = float_path({VG_MOVE_TO_ABS, VG_QUAD_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH},
                                  {0.25f, 0.0f, 1.5f, 0.5f, 0.75f, 1.25f, 0.0f, 1.0f});
  const VGubyte commands[] = {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH};
  const VGfloat coords[] = {0.5f, 0.25f, 3.0f, 0.75f, 1.0f, 2.5f};
  vg_coverage_cache_enable(cache ? VG_TRUE : VG_FALSE);
  for (int i = 0; i < 5000; ++i) {
    vgClearPath(shape, VG_PATH_CAPABILITY_ALL);
    vgAppendPathData(shape, 4, commands, coords);
    vgLoadIdentity();
    vgTranslate(static_cast<VGfloat>(i % 40), 10.5f);
    vgScale(8.0f, 8.0f);
    vgDrawPath(shape, VG_FILL_PATH);
    if (i < 4500) continue;
    vgLoadIdentity();
    vgTranslate(static_cast<VGfloat>(i % 50) + 0.25f, 30.0f);
    vgScale(16.0f, 16.0f);
    vgDrawPath(glyph, VG_FILL_PATH);
  }
  EXPECT_EQ(vgGetError(), VG_NO_ERROR);
  *stats = vg_coverage_cache_stats();
  return std::vector<uint32_t>(vg_surface_pixels(), vg_surface_pixels() + 64 * 64);
}

TEST(CoverageCache, RefilledPathsDoNotCrowdOutTheGlyphs) {
  VgCoverageCacheStats off_stats{}, on_stats{};
  const std::vector<uint32_t> off = refill_run(false, &off_stats);
  const std::vector<uint32_t> on = refill_run(true, &on_stats);
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on_stats.uncached, 0u);
  EXPECT_LE(on_stats.misses, 2u);  // one outline each: the refilled data is the same outline
  EXPECT_EQ(on_stats.hits, 5000u + 500u - on_stats.misses);
  EXPECT_GE(on_stats.fast_hits, 499u);  // the glyph, from its second draw on
}

}  // namespace
