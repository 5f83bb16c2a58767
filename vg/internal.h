// Inside vg/: the context, the object table (paths and paints behind handles) and the
// error state that every call of the subset shares. Nothing outside vg/ includes this.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_IMAGE_H

#include "vg/vg.h"

namespace vgi {

// Path storage after append: every segment is normalised to absolute MOVE, LINE, QUAD,
// CUBIC or CLOSE (HLINE/VLINE/smooth/relative forms resolved), with coordinates already
// in user units (value * scale + bias). Drawing then never looks at datatypes.
enum class Seg : uint8_t { kMove, kLine, kQuad, kCubic, kClose };

struct PathData {
  VGPathDatatype datatype;
  VGfloat scale;
  VGfloat bias;
  VGbitfield capabilities;
  std::vector<Seg> segments;
  std::vector<VGfloat> coords;  // user units, x then y per point
  // Pen state at the end of the data, so that a later append continues it.
  VGfloat start_x, start_y;  // where the open subpath began (CLOSE returns here)
  VGfloat pen_x, pen_y;
  VGfloat ctrl_x, ctrl_y;  // last internal control point, for the smooth forms
  bool last_was_quad, last_was_cubic;
  bool subpath_open;       // a MOVE has been emitted for the current subpath
  int32_t outline_points;  // points this path becomes in a FreeType outline
  // Changes whenever the data does (a new value from one counter for all paths), so that
  // the coverage cache can name a path's data by it.
  uint64_t revision;
  // Every coordinate is a multiple of 2^-16 no larger than 16 in size (the glyph paths):
  // under a matrix of small integer scales and a translation on the same grid, every
  // product and sum on the way to 26.6 is exact (see coverage_cache_fill_fast).
  bool on_grid;
};

struct PaintData {
  VGfloat rgba[4];  // non-premultiplied, each clamped to 0..1
};

enum class Kind : uint8_t { kFree, kPath, kPaint };

struct Object {
  Kind kind;
  uint16_t generation;  // bumped at every destroy so a stale handle never matches
  PathData path;
  PaintData paint;
};

constexpr int32_t kMaxScissorRects = 32;
// FreeType outlines count points and contours in shorts.
constexpr int32_t kMaxOutlinePoints = 32767;
// The element types of an outline's tags and contour ends, as this FreeType declares them
// (2.12: char and short; 2.13: unsigned char and unsigned short).
using FtTag = std::remove_pointer_t<decltype(FT_Outline::tags)>;
using FtContour = std::remove_pointer_t<decltype(FT_Outline::contours)>;

struct ScissorRect {
  int32_t x0, y0, x1, y1;  // surface pixels, y up, half-open, already non-empty
};

struct CoverageCache;  // coverage_cache.cpp

struct Context {
  int32_t width, height;
  uint32_t* pixels;  // premultiplied ARGB, top row first, width words per row (calloc)

  VGErrorCode error;  // the first error since the last vgGetError

  VGint matrix_mode;
  VGfloat matrices[5][9];  // one per matrix mode, OpenVG element order

  VGint fill_rule;
  VGint blend_mode;
  VGint rendering_quality;
  VGint image_quality;
  VGint image_mode;
  VGint cap_style, join_style;
  VGfloat stroke_width, miter_limit;
  VGboolean scissoring, masking;
  VGfloat clear_color[4];     // non-premultiplied, clamped
  VGfloat tile_fill_color[4];
  int32_t scissor_count;      // as given (rects with no area included)
  VGint scissor_values[kMaxScissorRects * 4];
  int32_t clip_count;         // the non-empty ones, clamped to the surface
  ScissorRect clip[kMaxScissorRects];

  VGPaint fill_paint, stroke_paint;  // VG_INVALID_HANDLE: the default opaque black
  VGfloat fill_rgba[4];              // colour of the bound fill paint, kept current
  uint32_t fill_colour;              // the same premultiplied (premultiply), kept with it

  FT_Library ft_library;  // owned
  // Outline buffers for the rasterizer: grown when a path needs more than any path
  // before it, never shrunk, so a warmed-up frame allocates nothing.
  std::vector<FT_Vector> ft_points;  // surface pixels in 26.6, y up
  std::vector<FtTag> ft_tags;
  std::vector<FtContour> ft_contours;

  bool coverage_cache_on;
  CoverageCache* coverage_cache;  // owned; null when its memory could not be had
  // The same for outlines folded onto the box around the clip box (vg/outline_clip.cpp):
  // sized once, at the first such outline, for the most points FreeType takes.
  std::vector<FT_Vector> clip_points;
  std::vector<FtTag> clip_tags;
  std::vector<FtContour> clip_contours;
};

// The current context, or null.
Context* current();
// Records an error unless one is already pending (OpenVG keeps the first).
void set_error(VGErrorCode error);
// The object behind a handle when it is alive and of that kind, else null.
Object* lookup(VGHandle handle, Kind kind);
VGHandle create_object(Kind kind);
void destroy_object(VGHandle handle);
int32_t live_count(Kind kind);
// Releases every live object (at context destroy); handle values stay retired.
void destroy_all_objects();

// Path helpers shared by VGU and drawkit: append already-normalised float data in user
// units. Returns false (with nothing appended) when the path would grow past what the
// rasterizer can take.
bool path_append_user(PathData& path, int32_t count, const VGubyte* commands,
                      const VGfloat* user_coords);
void path_reset(PathData& path);

// Shared by the rasterizer and vgClear: rebuilds ctx.clip from the scissor values.
void rebuild_clip(Context& ctx);

// Outlines reaching far beyond the clip box (in pixels, y up): whether the outline's point
// bounds leave the box that FreeType may safely be given as it is, and drawing such a path
// (matrix m) with params' span callback after folding it onto that box, which keeps every
// pixel inside the clip box and bounds what FreeType's rasterizer sees on every width of
// FT_Pos.
bool outline_needs_folding(const FT_BBox& points, const FT_BBox& clip);
void render_folded(Context& ctx, const PathData& path, const VGfloat m[9], const FT_BBox& clip,
                   const FT_Raster_Params& params);
// FT_Outline_Render of the outline (also params.source) within params.clip_box, in strips
// narrow enough that FreeType's cell pool never overflows on any build.
void render_outline(Context& ctx, FT_Outline* outline, const FT_Raster_Params& params);

#if LB_VG_NEON_DISPATCH
// 32-bit ARM: whether source-over runs through the NEON kernel (the CPU has NEON, and
// vg_blend_kernel has not asked for the portable one), and that kernel: it blends whole
// groups of 4 pixels from x0 and returns where it stopped (x1 - 3 at most).
extern bool neon_blend;
int32_t source_over_neon(uint32_t* line, int32_t x0, int32_t x1, uint32_t src, uint32_t keep);
// The coverage cache's two blends (vg/kernels.h) built for NEON: n pixels with their
// coverage bytes, and one entry's group lists at base; colour premultiplied.
void coverage_run_neon(uint32_t* line, const uint8_t* coverage, int32_t n, uint32_t colour);
void coverage_groups_neon(uint32_t* base, const uint8_t* spreads, const uint8_t* partial,
                          int32_t partial_count, const uint8_t* full, int32_t full_count,
                          uint32_t colour);
// n words of one value (vgClear of a colour other than 0), built for NEON.
void fill_words_neon(uint32_t* p, size_t n, uint32_t v);
#endif

// Premultiplied ARGB8888 of a non-premultiplied colour; alpha rounds to nearest
// (0.9 -> 230) and each colour channel is c8 * a8 / 255 rounded to nearest.
uint32_t premultiply(const VGfloat rgba[4]);

// The coverage cache (coverage_cache.cpp). coverage_cache_fill blends the premultiplied
// colour source-over through an outline with the pixel box `box`, inside the clip box
// `clip` (already inside the surface and the scissor rectangles' union) and the scissor
// rectangles, from stored coverage, storing it first on a miss; false when the outline is
// not cached (too large, the cache full, overlapping scissor rectangles): the caller then
// rasterizes it.
CoverageCache* coverage_cache_create();
void coverage_cache_destroy(CoverageCache* cache);
void coverage_cache_reset(CoverageCache* cache);
// The outline key names the outline by its points; the fast key names it by the path's
// data and the matrix, where that is exact (coverage_fast_key says when), so that a hit
// needs no outline at all.
struct FastKey {
  uint64_t revision;
  int32_t fill_rule;
  float sx, sy;            // the matrix's scales (no shear)
  int32_t frac_x, frac_y;  // the translation's fractions, in 2^-16 pixels
  int32_t whole_x, whole_y;  // its whole pixels (not part of the key)
};
bool coverage_fast_key(const PathData& path, const VGfloat m[9], VGint fill_rule, FastKey* key);
bool coverage_cache_fill_fast(Context& ctx, const FastKey& key, const FT_BBox& clip,
                              uint32_t colour);
bool coverage_cache_fill(Context& ctx, const FT_Outline& outline, const FT_BBox& box,
                         const FT_BBox& clip, uint32_t colour, const FastKey* fast);
VgCoverageCacheStats coverage_cache_stats(const CoverageCache* cache);
// Does the blends a batch holds back (vg_coverage_batch); every drawing that does not go
// through the cache calls it first, so that the order of blends stays the order of draws.
void coverage_cache_flush(Context& ctx);

// Matrix helpers in OpenVG element order.
void matrix_identity(VGfloat m[9]);

}  // namespace vgi
