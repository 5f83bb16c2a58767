// Outlines that reach far outside the clip box: folded onto a bounded box before FreeType
// sees them.
//
// Why: with a 32-bit FT_Pos (armhf) FreeType's smooth rasterizer never returns once one
// edge spans 32768 pixels or more, and clamping far points distorts edges that cross the
// visible area. Instead every point goes through the clamp map
//   P(x, y) = (clamp(x, x0, x1), clamp(y, y0, y1))
// of a box that holds the clip box. P is continuous and moves no point of the box; the
// straight path from any point q to P(q) never enters the box's interior, so the winding
// number of the outline around every point inside the box, and with it the coverage under
// both fill rules, stays the same. Parts left or right of the box become vertical segments
// on its sides (same winding inside), parts above or below horizontal segments on its top
// or bottom (no area). P is affine on each of the nine regions the box's side lines cut the
// plane into, so an edge split where it crosses those lines maps piece by piece onto
// straight segments between the images of the split points. Curves whose control box lies
// inside the box are kept; wholly outside it, a curve may be replaced by its chord (both
// stay in the control box, which misses the box, so the loop they form winds around no
// point of the box); curves crossing its sides are halved until one of those holds or the
// piece is flat.
//
// Everything here is plain double arithmetic on the same inputs (vg/ is built without
// contraction into fused multiply-adds), so 32-bit and 64-bit builds give the same points.
#include <algorithm>
#include <cmath>

#include "vg/internal.h"

#include FT_OUTLINE_H

namespace vgi {
namespace {

struct Pt {
  double x, y;
};

Pt mid(Pt a, Pt b) { return {(a.x + b.x) * 0.5, (a.y + b.y) * 0.5}; }

// A halved curve whose control points lie within a quarter pixel of flat (deviation
// from the chord at most 1/16 pixel) is drawn as its chord. Halving stops at this depth
// or after this many pieces per outline whatever the curve, so that any input finishes in
// bounded time; only absurd coordinates (far beyond 2^40 pixels) reach these bounds.
constexpr double kFlat = 0.25;
constexpr int kMaxDepth = 40;
constexpr int32_t kMaxPieces = 1 << 16;

// Every outline whose points lie within kMargin pixels of the clip box (every ordinary
// shape and glyph) goes to FreeType untouched: its edges span at most 16384 + 2 * 4096
// pixels, less than the 32768 that a 32-bit FreeType cannot take. Any other is folded onto
// the clip box grown by kFoldMargin, which keeps the points that folding makes up (where
// edges cross the box's side lines) a pixel away from the pixels that are drawn, and
// FreeType's work as small as the clip box.
constexpr FT_Pos kMargin = 4096;
constexpr FT_Pos kFoldMargin = 1;
static_assert(16384 + 2 * kMargin < 32768);

// A folded outline that still needs more points than FreeType takes is drawn in parts of
// the clip box, each folded on its own, halving at most this often (at most 2^8 parts);
// a part that still does not fit stays undrawn. Only paths of tens of thousands of huge
// edges come here.
constexpr int kMaxSplits = 8;

enum class Result { kOk, kEmpty, kTooManyPoints };

struct OutlineBox {
  double x0, y0, x1, y1;  // pixels, y up
};

class Clipper {
 public:
  Clipper(Context& ctx, const OutlineBox& box) : ctx_(ctx), box_(box) {
    x0_ = box.x0 * 64;
    y0_ = box.y0 * 64;
    x1_ = box.x1 * 64;
    y1_ = box.y1 * 64;
  }

  void move(Pt p) {
    end_contour();
    start_ = pen_ = p;
    emit(p, FT_CURVE_TAG_ON);
  }

  void line(Pt q) {
    if (q.x == pen_.x && q.y == pen_.y) return;
    // Parameters where the edge crosses the box's four side lines, in order.
    double t[4];
    int n = 0;
    const double dx = q.x - pen_.x;
    const double dy = q.y - pen_.y;
    auto cross = [&](double from, double delta, double side) {
      if (delta == 0) return;
      const double s = (side - from) / delta;
      if (!(s > 0 && s < 1)) return;
      int k = n++;  // insertion keeps t in order
      for (; k > 0 && t[k - 1] > s; --k) t[k] = t[k - 1];
      t[k] = s;
    };
    cross(pen_.x, dx, box_.x0);
    cross(pen_.x, dx, box_.x1);
    cross(pen_.y, dy, box_.y0);
    cross(pen_.y, dy, box_.y1);
    for (int k = 0; k < n; ++k) {
      // From the nearer end, so that a far end costs the least precision.
      const Pt c = t[k] < 0.5 ? Pt{pen_.x + t[k] * dx, pen_.y + t[k] * dy}
                              : Pt{q.x - (1 - t[k]) * dx, q.y - (1 - t[k]) * dy};
      emit(c, FT_CURVE_TAG_ON);
    }
    emit(q, FT_CURVE_TAG_ON);
    pen_ = q;
  }

  void quad(Pt c, Pt q, int depth = 0) {
    const double lx = std::min({pen_.x, c.x, q.x}), hx = std::max({pen_.x, c.x, q.x});
    const double ly = std::min({pen_.y, c.y, q.y}), hy = std::max({pen_.y, c.y, q.y});
    if (inside(lx, ly, hx, hy)) {
      emit(c, FT_CURVE_TAG_CONIC);
      emit(q, FT_CURVE_TAG_ON);
      pen_ = q;
      return;
    }
    const double flat = std::max(std::fabs(pen_.x - 2 * c.x + q.x), std::fabs(pen_.y - 2 * c.y + q.y));
    if (misses(lx, ly, hx, hy) || flat <= kFlat || depth >= kMaxDepth || ++pieces_ > kMaxPieces) {
      return line(q);
    }
    const Pt a = mid(pen_, c), b = mid(c, q), m = mid(a, b);
    quad(a, m, depth + 1);
    quad(b, q, depth + 1);
  }

  void cubic(Pt c1, Pt c2, Pt q, int depth = 0) {
    const double lx = std::min({pen_.x, c1.x, c2.x, q.x}), hx = std::max({pen_.x, c1.x, c2.x, q.x});
    const double ly = std::min({pen_.y, c1.y, c2.y, q.y}), hy = std::max({pen_.y, c1.y, c2.y, q.y});
    if (inside(lx, ly, hx, hy)) {
      emit(c1, FT_CURVE_TAG_CUBIC);
      emit(c2, FT_CURVE_TAG_CUBIC);
      emit(q, FT_CURVE_TAG_ON);
      pen_ = q;
      return;
    }
    const double flat = std::max({std::fabs(pen_.x - 2 * c1.x + c2.x), std::fabs(pen_.y - 2 * c1.y + c2.y),
                                  std::fabs(c1.x - 2 * c2.x + q.x), std::fabs(c1.y - 2 * c2.y + q.y)});
    if (misses(lx, ly, hx, hy) || flat <= kFlat || depth >= kMaxDepth || ++pieces_ > kMaxPieces) {
      return line(q);
    }
    const Pt a = mid(pen_, c1), b = mid(c1, c2), c = mid(c2, q);
    const Pt ab = mid(a, b), bc = mid(b, c), m = mid(ab, bc);
    cubic(a, ab, m, depth + 1);
    cubic(bc, c, q, depth + 1);
  }

  // Closes the open contour with its closing edge, clipped like any other.
  void end_contour() {
    if (!open_) return;
    line(start_);
    open_ = false;
    int32_t size = n_points_ - contour_start_;
    // The closing edge ends where the contour began; FreeType closes it anyway.
    if (size >= 2 && same_as(contour_start_, n_points_ - 1)) --n_points_, --size;
    if (size >= 2 && !overflow_) {
      ctx_.clip_contours[n_contours_++] = static_cast<FtContour>(n_points_ - 1);
      contour_start_ = n_points_;
    } else {
      n_points_ = contour_start_;  // a point or nothing encloses nothing
    }
  }

  Result finish(FT_Outline* outline, FT_BBox* bbox) {
    end_contour();
    if (overflow_) return Result::kTooManyPoints;
    if (n_contours_ == 0) return Result::kEmpty;
    const FT_Vector* p = ctx_.clip_points.data();
    FT_Pos lx = p[0].x, hx = p[0].x, ly = p[0].y, hy = p[0].y;
    for (int32_t k = 1; k < n_points_; ++k) {
      lx = std::min(lx, p[k].x);
      hx = std::max(hx, p[k].x);
      ly = std::min(ly, p[k].y);
      hy = std::max(hy, p[k].y);
    }
    outline->n_points = static_cast<short>(n_points_);
    outline->n_contours = static_cast<short>(n_contours_);
    outline->points = ctx_.clip_points.data();
    outline->tags = ctx_.clip_tags.data();
    outline->contours = ctx_.clip_contours.data();
    outline->flags = ctx_.fill_rule == VG_EVEN_ODD ? FT_OUTLINE_EVEN_ODD_FILL : FT_OUTLINE_NONE;
    bbox->xMin = lx >> 6;
    bbox->yMin = ly >> 6;
    bbox->xMax = (hx + 63) >> 6;
    bbox->yMax = (hy + 63) >> 6;
    return Result::kOk;
  }

 private:
  bool inside(double lx, double ly, double hx, double hy) const {
    return lx >= box_.x0 && hx <= box_.x1 && ly >= box_.y0 && hy <= box_.y1;
  }
  bool misses(double lx, double ly, double hx, double hy) const {
    return hx <= box_.x0 || lx >= box_.x1 || hy <= box_.y0 || ly >= box_.y1;
  }
  bool same_as(int32_t a, int32_t b) const {
    const FT_Vector* p = ctx_.clip_points.data();
    return p[a].x == p[b].x && p[a].y == p[b].y && ctx_.clip_tags[a] == FT_CURVE_TAG_ON &&
           ctx_.clip_tags[b] == FT_CURVE_TAG_ON;
  }

  // Appends P(p) in 26.6, dropping repeats and folding runs along one side of the box into
  // one segment (a run along a side line adds nothing but its end points' difference, so
  // the points in between carry no coverage), which keeps huge outlines small.
  void emit(Pt p, FtTag tag) {
    if (overflow_) return;
    open_ = true;
    const FT_Pos x = static_cast<FT_Pos>(std::floor(std::clamp(p.x, box_.x0, box_.x1) * 64 + 0.5));
    const FT_Pos y = static_cast<FT_Pos>(std::floor(std::clamp(p.y, box_.y0, box_.y1) * 64 + 0.5));
    FT_Vector* pts = ctx_.clip_points.data();
    FtTag* tags = ctx_.clip_tags.data();
    const int32_t in_contour = n_points_ - contour_start_;
    if (tag == FT_CURVE_TAG_ON && in_contour >= 1 && tags[n_points_ - 1] == FT_CURVE_TAG_ON) {
      const FT_Vector& last = pts[n_points_ - 1];
      if (last.x == x && last.y == y) return;
      if (in_contour >= 2 && tags[n_points_ - 2] == FT_CURVE_TAG_ON) {
        const FT_Vector& before = pts[n_points_ - 2];
        const bool on_side_x = (x == x0_ || x == x1_) && last.x == x && before.x == x;
        const bool on_side_y = (y == y0_ || y == y1_) && last.y == y && before.y == y;
        if (on_side_x || on_side_y) {
          pts[n_points_ - 1] = FT_Vector{x, y};
          return;
        }
      }
    }
    if (n_points_ >= kMaxOutlinePoints) {
      overflow_ = true;
      return;
    }
    pts[n_points_] = FT_Vector{x, y};
    tags[n_points_] = tag;
    ++n_points_;
  }

  Context& ctx_;
  OutlineBox box_;
  FT_Pos x0_, y0_, x1_, y1_;  // the box's sides in 26.6
  Pt start_{}, pen_{};
  bool open_ = false;
  bool overflow_ = false;
  int32_t pieces_ = 0;
  int32_t n_points_ = 0, n_contours_ = 0, contour_start_ = 0;
};

Result build_clipped_outline(Context& ctx, const PathData& path, const VGfloat m[9],
                             const OutlineBox& box, FT_Outline* outline, FT_BBox* bbox) {
  // Sized once for the largest outline FreeType takes; never shrunk.
  if (ctx.clip_points.size() < static_cast<size_t>(kMaxOutlinePoints)) {
    ctx.clip_points.resize(kMaxOutlinePoints);
    ctx.clip_tags.resize(kMaxOutlinePoints);
    ctx.clip_contours.resize(kMaxOutlinePoints);
  }
  Clipper clipper(ctx, box);
  auto at = [&](const VGfloat* c) {
    const double x = c[0], y = c[1];
    return Pt{double{m[0]} * x + double{m[3]} * y + double{m[6]},
              double{m[1]} * x + double{m[4]} * y + double{m[7]}};
  };
  const VGfloat* c = path.coords.data();
  for (const Seg seg : path.segments) {
    switch (seg) {
      case Seg::kMove:
        clipper.move(at(c));
        c += 2;
        break;
      case Seg::kLine:
        clipper.line(at(c));
        c += 2;
        break;
      case Seg::kQuad:
        clipper.quad(at(c), at(c + 2));
        c += 4;
        break;
      case Seg::kCubic:
        clipper.cubic(at(c), at(c + 2), at(c + 4));
        c += 6;
        break;
      case Seg::kClose:
        clipper.end_contour();
        break;
    }
  }
  return clipper.finish(outline, bbox);
}

void render_part(Context& ctx, const PathData& path, const VGfloat m[9], FT_BBox clip,
                 FT_Raster_Params params, int splits) {
  const OutlineBox box{static_cast<double>(clip.xMin - kFoldMargin), static_cast<double>(clip.yMin - kFoldMargin),
                       static_cast<double>(clip.xMax + kFoldMargin), static_cast<double>(clip.yMax + kFoldMargin)};
  FT_Outline outline{};
  FT_BBox bbox{};
  switch (build_clipped_outline(ctx, path, m, box, &outline, &bbox)) {
    case Result::kEmpty:
      return;
    case Result::kTooManyPoints: {
      // Halve the longer side: edges crossing the box make points wherever they cross, so
      // only a smaller box leaves some of them out.
      const bool across = clip.xMax - clip.xMin >= clip.yMax - clip.yMin;
      const FT_Pos lo = across ? clip.xMin : clip.yMin, hi = across ? clip.xMax : clip.yMax;
      if (splits >= kMaxSplits || hi - lo < 2) return;
      FT_BBox first = clip, second = clip;
      (across ? first.xMax : first.yMax) = lo + (hi - lo) / 2;
      (across ? second.xMin : second.yMin) = lo + (hi - lo) / 2;
      render_part(ctx, path, m, first, params, splits + 1);
      render_part(ctx, path, m, second, params, splits + 1);
      return;
    }
    case Result::kOk:
      break;
  }
  clip.xMin = std::max(clip.xMin, bbox.xMin);
  clip.yMin = std::max(clip.yMin, bbox.yMin);
  clip.xMax = std::min(clip.xMax, bbox.xMax);
  clip.yMax = std::min(clip.yMax, bbox.yMax);
  if (clip.xMin >= clip.xMax || clip.yMin >= clip.yMax) return;
  params.source = &outline;
  params.clip_box = clip;
  render_outline(ctx, &outline, params);
}

}  // namespace

namespace {

// At most how many cells FreeType's rasterizer can make in one row of pixels for this
// outline, over-estimated from its segments: a line makes at most 2 more than the pixels it
// moves across per row it passes (a horizontal one just one), a curve at most 3 times its
// control points' width plus 2 (it crosses a row at most 3 times).
double row_cells_bound(const FT_Outline& outline) {
  double cells = 0;
  int32_t first = 0;
  for (int32_t c = 0; c < outline.n_contours; ++c) {
    const int32_t last = outline.contours[c];
    const int32_t n = last - first + 1;
    // Walk from an on-curve point round to it again; a contour with none is all curve.
    int32_t start = first;
    while (start <= last && FT_CURVE_TAG(outline.tags[start]) != FT_CURVE_TAG_ON) ++start;
    if (start > last) {
      FT_Pos lo = outline.points[first].x, hi = lo;
      for (int32_t k = first; k <= last; ++k) {
        lo = std::min(lo, outline.points[k].x);
        hi = std::max(hi, outline.points[k].x);
      }
      cells += 3 * ((hi - lo) / 64.0 + 2);
    } else {
      const FT_Vector* from = &outline.points[start];
      FT_Pos lo = from->x, hi = from->x;
      bool curve = false;
      for (int32_t step = 1; step <= n; ++step) {
        const int32_t k = first + (start - first + step) % n;
        const FT_Vector& p = outline.points[k];
        lo = std::min(lo, p.x);
        hi = std::max(hi, p.x);
        if (FT_CURVE_TAG(outline.tags[k]) != FT_CURVE_TAG_ON) {
          curve = true;
          continue;
        }
        if (curve) {
          cells += 3 * ((hi - lo) / 64.0 + 2);
        } else {
          const double dx = std::fabs(static_cast<double>(p.x - from->x)) / 64.0;
          const double dy = std::fabs(static_cast<double>(p.y - from->y)) / 64.0;
          cells += dy == 0 ? 1 : std::min(dx, dx / dy) + 2;
        }
        from = &p;
        lo = hi = p.x;
        curve = false;
      }
    }
    first = last + 1;
  }
  return cells;
}

}  // namespace

void render_outline(Context& ctx, FT_Outline* outline, const FT_Raster_Params& params) {
  // FreeType's rasterizer keeps the cells of a band of rows in a fixed pool, halving the
  // band when they do not fit; a single row that still does not fit (682 cells on 64-bit
  // builds, 1024 with 32-bit longs, from Debian's 16 KB pool) makes it give up on the rest
  // of the outline, after drawing some of it. An outline that may come near that is drawn
  // in strips of kStrip pixels, which hold at most kStrip + 2 cells per row (FreeType
  // keeps no cells beyond the clip box's sides), fitting on every build; the pixels do not
  // depend on the strips, each strip's coverage coming from the whole outline. Others
  // (nearly every shape: few cells per row) are drawn in one call.
  constexpr FT_Pos kStrip = 512;
  const FT_BBox& clip = params.clip_box;
  FT_Raster_Params strip = params;
  if (clip.xMax - clip.xMin <= kStrip || row_cells_bound(*outline) <= kStrip) {
    // An outline FreeType refuses draws nothing rather than ending the program.
    FT_Outline_Render(ctx.ft_library, outline, &strip);
    return;
  }
  for (FT_Pos x = clip.xMin; x < clip.xMax; x += kStrip) {
    strip.clip_box.xMin = x;
    strip.clip_box.xMax = std::min(clip.xMax, x + kStrip);
    FT_Outline_Render(ctx.ft_library, outline, &strip);
  }
}

bool outline_needs_folding(const FT_BBox& points, const FT_BBox& clip) {
  return points.xMin < clip.xMin - kMargin || points.yMin < clip.yMin - kMargin ||
         points.xMax > clip.xMax + kMargin || points.yMax > clip.yMax + kMargin;
}

void render_folded(Context& ctx, const PathData& path, const VGfloat m[9], const FT_BBox& clip,
                   const FT_Raster_Params& params) {
  render_part(ctx, path, m, clip, params, 0);
}

}  // namespace vgi
