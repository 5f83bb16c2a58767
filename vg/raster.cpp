// vgDrawPath: the path's points go through the path matrix into 26.6 fixed point, FreeType's
// smooth rasterizer turns the outline into coverage spans (y up, clipped to the surface and
// the scissor box), and each span is blended into the premultiplied surface.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vg/internal.h"

#include FT_OUTLINE_H

namespace {

// Device coordinates are clamped to +-65536 pixels (2^22 in 26.6): far outside any surface
// (at most 16384 pixels), so huge inputs cannot overflow the conversion. An outline with
// points that far out never reaches FreeType like this: it is folded onto a box around the
// clip box first (vg/outline_clip.cpp).
constexpr double kLimit26_6 = 4194304.0;

// Path coordinates are finite floats and the matrix is checked finite, so the products
// in double cannot overflow; the clamp then bounds what FreeType sees.
FT_Pos to_26_6(double pixels) {
  const double v = pixels * 64.0;
  if (!(v > -kLimit26_6)) return static_cast<FT_Pos>(-kLimit26_6);
  if (v > kLimit26_6) return static_cast<FT_Pos>(kLimit26_6);
  return static_cast<FT_Pos>(std::floor(v + 0.5));
}

// x / 255 rounded to nearest for two 8-bit products packed in the 0x00FF00FF lanes
// (each lane at most 255 * 255): the usual (t + (t >> 8)) >> 8 with t = x + 128.
inline uint32_t div255_pair(uint32_t x) {
  x += 0x00800080u;
  return ((x + ((x >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

// Each channel of a premultiplied pixel times f / 255, rounded.
inline uint32_t scale_pixel(uint32_t p, uint32_t f) {
  return div255_pair((p & 0x00FF00FFu) * f) | (div255_pair(((p >> 8) & 0x00FF00FFu) * f) << 8);
}

struct SpanTarget {
  vgi::Context* ctx;
  uint32_t colour;  // premultiplied paint
  bool source_over;
  // Scissor rectangles when more than one is set (their union is drawn); else 0 and
  // FreeType's clip box already bounds every span.
  int32_t rect_count;
  const vgi::ScissorRect* rects;
};

// Source-over of one premultiplied colour onto a run of pixels, 4 at a time: every byte
// becomes src + round(byte * keep / 255), the same arithmetic as scale_pixel, in 16-bit
// lanes (GCC and Clang vector extensions: SSE2 on x86, NEON on ARM).
using U8x16 = uint8_t __attribute__((vector_size(16)));
using U16x16 = uint16_t __attribute__((vector_size(32)));

void source_over_run(uint32_t* line, int32_t x0, int32_t x1, uint32_t src, uint32_t keep) {
  int32_t x = x0;
#if LB_VG_NEON_DISPATCH
  // 32-bit ARM with NEON (chosen at start-up): the same results 4 pixels at a time.
  if (vgi::neon_blend && x1 - x0 >= 4) x = vgi::source_over_neon(line, x0, x1, src, keep);
#endif
  if (x1 - x >= 4) {
    U8x16 src4;
    for (int k = 0; k < 4; ++k) std::memcpy(reinterpret_cast<char*>(&src4) + 4 * k, &src, 4);
    const auto keep16 = static_cast<uint16_t>(keep);
    for (; x + 4 <= x1; x += 4) {
      U8x16 d;
      std::memcpy(&d, line + x, sizeof d);
      U16x16 w = __builtin_convertvector(d, U16x16) * keep16 + 128;
      w = (w + (w >> 8)) >> 8;
      const U8x16 out = __builtin_convertvector(w, U8x16) + src4;
      std::memcpy(line + x, &out, sizeof out);
    }
  }
  for (; x < x1; ++x) line[x] = src + scale_pixel(line[x], keep);
}

void blend_run(const SpanTarget& t, uint32_t* line, int32_t x0, int32_t x1, uint32_t coverage) {
  if (x0 >= x1 || coverage == 0) return;
  if (!t.source_over) {
    // Source blend: coverage interpolates between the pixel and the paint.
    const uint32_t src = scale_pixel(t.colour, coverage);
    for (int32_t x = x0; x < x1; ++x) line[x] = src + scale_pixel(line[x], 255u - coverage);
    return;
  }
  const uint32_t src = coverage == 255u ? t.colour : scale_pixel(t.colour, coverage);
  const uint32_t keep = 255u - (src >> 24);
  if (keep == 0) {
    std::fill(line + x0, line + x1, src);
    return;
  }
  source_over_run(line, x0, x1, src, keep);
}

void blend_spans(int y, int count, const FT_Span* spans, void* user) {
  const SpanTarget& t = *static_cast<const SpanTarget*>(user);
  vgi::Context& ctx = *t.ctx;
  if (y < 0 || y >= ctx.height) return;
  // FreeType counts rows upward, as user space does; the surface stores the top row first.
  uint32_t* line = ctx.pixels + static_cast<size_t>(ctx.height - 1 - y) * ctx.width;
  for (int i = 0; i < count; ++i) {
    const int32_t s0 = std::max<int32_t>(spans[i].x, 0);
    const int32_t s1 = std::min<int32_t>(int32_t{spans[i].x} + spans[i].len, ctx.width);
    if (t.rect_count == 0) {
      blend_run(t, line, s0, s1, spans[i].coverage);
      continue;
    }
    // Several scissor rectangles: blend each pixel once even where rectangles overlap, by
    // walking the span left to right and taking the furthest-reaching rectangle at x.
    int32_t x = s0;
    while (x < s1) {
      int32_t reach = x;        // end of the covered run starting at x
      int32_t next_start = s1;  // start of the nearest rectangle right of x
      for (int32_t k = 0; k < t.rect_count; ++k) {
        const vgi::ScissorRect& r = t.rects[k];
        if (y < r.y0 || y >= r.y1) continue;
        if (r.x0 <= x && r.x1 > reach) reach = r.x1;
        if (r.x0 > x && r.x0 < next_start) next_start = r.x0;
      }
      if (reach > x) {
        const int32_t end = std::min(reach, s1);
        blend_run(t, line, x, end, spans[i].coverage);
        x = end;
      } else {
        x = next_start;
      }
    }
  }
}

// Builds the FreeType outline of a path under the matrix m; returns false when there is
// nothing to fill. Sets *box to the outline's pixel bounds.
bool build_outline(vgi::Context& ctx, const vgi::PathData& path, const VGfloat m[9],
                   FT_Outline* outline, FT_BBox* box) {
  const size_t need = static_cast<size_t>(path.outline_points);
  if (need == 0) return false;
  if (ctx.ft_points.size() < need) {
    ctx.ft_points.resize(need);
    ctx.ft_tags.resize(need);
    ctx.ft_contours.resize(need);
  }
  FT_Vector* points = ctx.ft_points.data();
  vgi::FtTag* tags = ctx.ft_tags.data();
  vgi::FtContour* contours = ctx.ft_contours.data();
  int32_t n_points = 0;
  int32_t n_contours = 0;
  int32_t contour_start = 0;
  FT_Pos min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  const VGfloat* c = path.coords.data();

  auto add = [&](VGfloat ux, VGfloat uy, vgi::FtTag tag) {
    const double x_user = ux;
    const double y_user = uy;
    const FT_Pos x = to_26_6(double{m[0]} * x_user + double{m[3]} * y_user + double{m[6]});
    const FT_Pos y = to_26_6(double{m[1]} * x_user + double{m[4]} * y_user + double{m[7]});
    if (n_points == 0) {
      min_x = max_x = x;
      min_y = max_y = y;
    } else {
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
    points[n_points].x = x;
    points[n_points].y = y;
    tags[n_points] = tag;
    ++n_points;
  };
  // A contour of one point encloses nothing; FreeType gets only real ones.
  auto end_contour = [&]() {
    const int32_t size = n_points - contour_start;
    if (size >= 2) {
      contours[n_contours++] = static_cast<vgi::FtContour>(n_points - 1);
      contour_start = n_points;
    } else {
      n_points = contour_start;
    }
  };
  bool open = false;
  for (const vgi::Seg seg : path.segments) {
    switch (seg) {
      case vgi::Seg::kMove:
        if (open) end_contour();
        add(c[0], c[1], FT_CURVE_TAG_ON);
        c += 2;
        open = true;
        break;
      case vgi::Seg::kLine:
        add(c[0], c[1], FT_CURVE_TAG_ON);
        c += 2;
        break;
      case vgi::Seg::kQuad:
        add(c[0], c[1], FT_CURVE_TAG_CONIC);
        add(c[2], c[3], FT_CURVE_TAG_ON);
        c += 4;
        break;
      case vgi::Seg::kCubic:
        add(c[0], c[1], FT_CURVE_TAG_CUBIC);
        add(c[2], c[3], FT_CURVE_TAG_CUBIC);
        add(c[4], c[5], FT_CURVE_TAG_ON);
        c += 6;
        break;
      case vgi::Seg::kClose:
        if (open) end_contour();
        open = false;
        break;
    }
  }
  if (open) end_contour();
  if (n_contours == 0) return false;
  outline->n_points = static_cast<short>(n_points);
  outline->n_contours = static_cast<short>(n_contours);
  outline->points = points;
  outline->tags = tags;
  outline->contours = contours;
  outline->flags = ctx.fill_rule == VG_EVEN_ODD ? FT_OUTLINE_EVEN_ODD_FILL : FT_OUTLINE_NONE;
  // Pixel bounds, rounded outward.
  box->xMin = min_x >> 6;
  box->yMin = min_y >> 6;
  box->xMax = (max_x + 63) >> 6;
  box->yMax = (max_y + 63) >> 6;
  return true;
}

void fill_path(vgi::Context& ctx, const vgi::PathData& path) {
  FT_BBox clip{0, 0, ctx.width, ctx.height};
  SpanTarget target{&ctx, ctx.fill_colour, ctx.blend_mode == VG_BLEND_SRC_OVER, 0,
                    ctx.clip};
  if ((target.colour >> 24) == 0 && target.source_over) return;  // adds nothing
  if (ctx.scissoring == VG_TRUE) {
    if (ctx.clip_count == 0) return;  // scissoring with no rectangle hides everything
    FT_BBox u{ctx.clip[0].x0, ctx.clip[0].y0, ctx.clip[0].x1, ctx.clip[0].y1};
    for (int32_t k = 1; k < ctx.clip_count; ++k) {
      u.xMin = std::min<FT_Pos>(u.xMin, ctx.clip[k].x0);
      u.yMin = std::min<FT_Pos>(u.yMin, ctx.clip[k].y0);
      u.xMax = std::max<FT_Pos>(u.xMax, ctx.clip[k].x1);
      u.yMax = std::max<FT_Pos>(u.yMax, ctx.clip[k].y1);
    }
    clip = u;
    if (ctx.clip_count > 1) target.rect_count = ctx.clip_count;
  }
  FT_Outline outline{};
  FT_BBox box{};
  const VGfloat* m = ctx.matrices[0];  // VG_MATRIX_PATH_USER_TO_SURFACE
  for (int k = 0; k < 9; ++k) {
    if (!std::isfinite(m[k])) return;  // a matrix with no finite image draws nothing
  }
  // Glyphs the coverage cache holds are blended from it without building their outline.
  vgi::FastKey fast{};
  const bool cached = ctx.coverage_cache_on && target.source_over;
  if (!cached) vgi::coverage_cache_flush(ctx);
  const bool fast_key = cached && vgi::coverage_fast_key(path, m, ctx.fill_rule, &fast);
  if (fast_key && vgi::coverage_cache_fill_fast(ctx, fast, clip, target.colour)) return;
  if (!build_outline(ctx, path, m, &outline, &box)) return;
  if (box.xMax <= clip.xMin || box.xMin >= clip.xMax || box.yMax <= clip.yMin ||
      box.yMin >= clip.yMax) {
    return;  // wholly outside: no need to rasterize
  }
  FT_Raster_Params params{};
  params.source = &outline;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = blend_spans;
  params.user = &target;
  // Far-reaching outlines are folded onto a box around the clip box first (what a 32-bit
  // FreeType can take, with the same coverage inside the clip box).
  // Such an outline is never in the coverage cache (it holds outlines of at most 1024
  // pixels a side, which touch the clip box only from within 1024 pixels of it), so what
  // the cache holds back is blended first.
  if (vgi::outline_needs_folding(box, clip)) {
    vgi::coverage_cache_flush(ctx);
    return vgi::render_folded(ctx, path, m, clip, params);
  }
  // Rasterize only where the outline can be: FreeType sweeps its whole clip box band by
  // band, decomposing the outline again for each band, so a surface-sized box would cost
  // a glyph dozens of passes. The outline lies inside its points' box (curves stay in
  // their control hull), so this intersection changes no pixel.
  clip.xMin = std::max(clip.xMin, box.xMin);
  clip.yMin = std::max(clip.yMin, box.yMin);
  clip.xMax = std::min(clip.xMax, box.xMax);
  clip.yMax = std::min(clip.yMax, box.yMax);
  if (cached &&
      vgi::coverage_cache_fill(ctx, outline, box, clip, target.colour, fast_key ? &fast : nullptr)) {
    return;
  }
  params.clip_box = clip;
  vgi::render_outline(ctx, &outline, params);
}

}  // namespace

// Fill only: strokes are not part of this subset. A stroke request is accepted and draws
// nothing (the program always strokes with width 0, which draws nothing in OpenVG too).
void vgDrawPath(VGPath handle, VGbitfield paintModes) {
  vgi::Context* ctx = vgi::current();
  if (ctx == nullptr) return;
  const vgi::Object* object = vgi::lookup(handle, vgi::Kind::kPath);
  if (object == nullptr) return vgi::set_error(VG_BAD_HANDLE_ERROR);
  if (paintModes == 0 || (paintModes & ~VGbitfield{VG_FILL_PATH | VG_STROKE_PATH}) != 0) {
    return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  }
  if ((paintModes & VG_FILL_PATH) != 0) fill_path(*ctx, object->path);
}
