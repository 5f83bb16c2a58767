// The coverage cache: FreeType's coverage of a filled outline, kept as one byte a pixel over
// the outline's box, so that the same outline drawn again at a whole-pixel offset is
// blended from the stored coverage instead of being rasterized anew. Text that scrolls by
// whole pixels (the ticker) hits it in every frame.
//
// Why this is exact: the smooth rasterizer works on integer 26.6 coordinates, and shifting
// every point by a multiple of 64 shifts every cell by whole pixels without changing any
// area or cover, so the coverage of each pixel moves with the outline and nothing else
// changes. The key is therefore the outline itself with its box corner moved to the
// origin: the points (26.6, relative to the corner), the tags, the contour ends and the
// fill flags, compared in full on every hit. A glyph whose 26.6 points differ in any bit
// (another fractional pen offset, another size) is another entry.
//
// The coverage is taken with FreeType's clip box set to the outline's own box, and clipped
// to the drawing's clip when it is blended. FreeType's coverage of a pixel does not depend
// on the clip box (cells left of it are folded into its first column, rows above and below
// it are skipped whole), so the pixels are the ones a clipped render gives.
//
// Blending: each pixel becomes scale(colour, c) + scale(pixel, 255 - alpha), c its
// coverage, the arithmetic of the rasterizer's span blender for every c (at c = 0 it
// leaves the pixel, at c = 255 it gives the colour's own source-over), 4 pixels at a time.
// Each glyph's coverage is blended on its own, in drawing order, as the rasterizer would
// blend them: neighbouring glyphs' coverage overlaps, and blending one merged mask would
// round differently. Within a text (vg_coverage_batch) the blends are held back and done
// together at its end, still glyph after glyph in drawing order, with what they need of the
// colour worked out once.
//
// Speed: at a miss each entry also lists the groups of 4 pixels that hold its coverage
// (zero groups left out, full ones apart, each partial one with its coverage already laid
// out for the vector kernel and its pixel offset on the surface), so that a glyph wholly
// inside the clip is blended with no test per group; a glyph cut by the clip walks its
// rows over their extents instead. Both give the same pixels.
//
// Memory is fixed when the context is made: at most kMaskBytes of coverage and kKeyBytes
// of keys.
// When either is used up the cache stops taking entries (hits still hit) and outlines
// that are not in it are drawn the usual way, until vg_coverage_cache_reset.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vg/internal.h"
#include "vg/kernels.h"

#include FT_OUTLINE_H

namespace vgi {

namespace {

constexpr int32_t kMaskBytes = 1 << 22;        // 4 MiB of coverage
constexpr int32_t kKeyBytes = 1 << 20;         // 1 MiB of outline keys
constexpr int32_t kTableSlots = 1 << 13;       // open addressing, at most half full
constexpr int32_t kMaxEntries = kTableSlots / 2;
// An outline larger than this on either side (a glyph of a huge point size) is never
// cached: its box alone would take a large part of the store.
constexpr int32_t kMaxSide = 1024;

constexpr int32_t kFastSlots = 1 << 13;  // at most half full

struct FastSlot {
  FastKey key;       // whole_x, whole_y unused
  int32_t entry;     // index + 1, 0 when free
  int32_t left, bottom;  // the entry's box corner, relative to the whole translation
};

struct Entry {
  uint64_t hash;
  int32_t key_offset;
  int32_t key_bytes;
  int32_t mask_offset;  // stride * height bytes, bottom row first
  int32_t width, height;
  int32_t stride;       // width rounded up to a multiple of 4; the columns past it are zero
  int32_t partial_groups, full_groups;  // listed after the row extents (entry_groups)
  int32_t groups_width;                 // the surface width of the lists' offsets, 0: none
  int32_t groups_right;                 // the groups' right edge, from the box's left
};

struct Pending {
  int32_t entry;
  FT_Pos left, bottom;
};

constexpr int32_t kMaxPending = 256;

}  // namespace

struct CoverageCache {
  uint8_t masks[kMaskBytes];
  uint8_t keys[kKeyBytes];
  Entry entries[kMaxEntries];
  int32_t table[kTableSlots];  // entry index + 1, 0 when free
  FastSlot fast[kFastSlots];
  int32_t fast_count;
  // Blends held back while a text is drawn (vg_coverage_batch), done row by row.
  bool batching;
  uint32_t batch_colour;
  int32_t batch_region_count;
  FT_BBox batch_regions[kMaxScissorRects];
  Pending pending[kMaxPending];
  int32_t pending_count;
  // The key of the outline being drawn: 8 bytes a point, a tag a point, 2 bytes a
  // contour, 4 bytes of flags.
  uint8_t scratch[kMaxOutlinePoints * 11 + 8];
  int32_t mask_used;
  int32_t key_used;
  int32_t entry_count;
  bool full;  // a store ran out of room: take no more entries until the next reset
  VgCoverageCacheStats stats;
};

namespace {

uint64_t hash_bytes(const uint8_t* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

// The outline relative to its box corner, into scratch; returns the key's length.
size_t make_key(CoverageCache& c, const FT_Outline& outline, FT_Pos dx, FT_Pos dy) {
  uint8_t* out = c.scratch;
  for (int32_t i = 0; i < outline.n_points; ++i) {
    const int32_t xy[2] = {static_cast<int32_t>(outline.points[i].x - dx),
                           static_cast<int32_t>(outline.points[i].y - dy)};
    std::memcpy(out, xy, sizeof xy);
    out += sizeof xy;
  }
  std::memcpy(out, outline.tags, static_cast<size_t>(outline.n_points));
  out += outline.n_points;
  std::memcpy(out, outline.contours, static_cast<size_t>(outline.n_contours) * sizeof(*outline.contours));
  out += static_cast<size_t>(outline.n_contours) * sizeof(*outline.contours);
  const int32_t flags = outline.flags;
  std::memcpy(out, &flags, sizeof flags);
  out += sizeof flags;
  return static_cast<size_t>(out - c.scratch);
}

struct Recorder {
  uint8_t* mask;
  int32_t stride;  // bytes a row
  FT_Pos left, bottom;  // the box corner, pixels
};

void record_spans(int y, int count, const FT_Span* spans, void* user) {
  const Recorder& r = *static_cast<const Recorder*>(user);
  uint8_t* row = r.mask + static_cast<size_t>(y - r.bottom) * static_cast<size_t>(r.stride);
  for (int i = 0; i < count; ++i) {
    std::memset(row + (spans[i].x - r.left), spans[i].coverage, spans[i].len);
  }
}

// Each row's columns to blend, [first, end), as 16-bit pairs after the entry's coverage
// bytes: the columns holding coverage widened to whole groups of 4 from the row's start,
// inside the row's stride (the columns past the box are zero); empty rows 0, 0.
const uint8_t* row_extents(const CoverageCache& c, const Entry& e) {
  return c.masks + e.mask_offset + static_cast<size_t>(e.stride) * static_cast<size_t>(e.height);
}

// The entry's groups of 4 pixels that cover its coverage (for_each_group), listed after
// its row extents at a miss when there is room: each partial group's coverage
// spread for blend4 (16 bytes), then the partial groups' pixel offsets from the box's top
// left pixel on the surface, then the full groups' offsets; the rows go from the top down,
// the surface's memory order. Offsets are for a surface of the entry's groups_width pixels
// a row (0: no lists).
struct Groups {
  const uint8_t* spreads;
  const uint8_t* partial;
  const uint8_t* full;
  int32_t partial_count, full_count;
};

Groups entry_groups(const CoverageCache& c, const Entry& e) {
  const uint8_t* p = row_extents(c, e) + 4 * static_cast<size_t>(e.height);
  const size_t partial = static_cast<size_t>(e.partial_groups);
  return Groups{p, p + 16 * partial, p + 20 * partial, e.partial_groups, e.full_groups};
}

// An entry whose groups are wholly inside the region: its listed groups blended at the box
// corner, with no test of any coverage (the zero groups are not listed).
template <bool kWhite>
void blend_groups(Context& ctx, const Groups& g, FT_Pos left, FT_Pos top_row,
                  const Paint& paint) {
  uint32_t* const base = ctx.pixels + static_cast<ptrdiff_t>(top_row) * ctx.width + left;
#if LB_VG_NEON_DISPATCH
  if (neon_blend) {
    return coverage_groups_neon(base, g.spreads, g.partial, g.partial_count, g.full, g.full_count,
                                paint.colour);
  }
#endif
  blend_group_lists<kWhite>(base, g.spreads, g.partial, g.partial_count, g.full, g.full_count,
                            paint);
}

// An entry cut by the region: row by row from the top, each row over its extents inside the
// region's columns (past the box up to the stride the coverage is zero: pixels there inside
// the region are read and written back unchanged, which keeps rows whole groups of 4).
template <bool kWhite>
void blend_rows(Context& ctx, const CoverageCache& c, const Entry& e, FT_Pos left, FT_Pos bottom,
                const FT_BBox& r, const Paint& paint) {
  const FT_Pos lo = (left > r.xMin ? left : r.xMin) - left;
  const FT_Pos hi = (left + e.stride < r.xMax ? left + e.stride : r.xMax) - left;
  const FT_Pos y0 = bottom > r.yMin ? bottom : r.yMin;
  const FT_Pos y1 = bottom + e.height < r.yMax ? bottom + e.height : r.yMax;
  if (lo >= hi) return;
  const uint8_t* mask = c.masks + e.mask_offset;
  const uint8_t* extents = row_extents(c, e);
  for (FT_Pos y = y1 - 1; y >= y0; --y) {
    const FT_Pos row = y - bottom;
    uint16_t span[2];
    std::memcpy(span, extents + 4 * static_cast<size_t>(row), sizeof span);
    const FT_Pos from = span[0] > lo ? span[0] : lo;
    const FT_Pos to = span[1] < hi ? span[1] : hi;
    if (from >= to) continue;
    uint32_t* const line =
        ctx.pixels + static_cast<ptrdiff_t>(ctx.height - 1 - y) * ctx.width + (left + from);
    const uint8_t* const coverage = mask + static_cast<ptrdiff_t>(row) * e.stride + from;
#if LB_VG_NEON_DISPATCH
    if (neon_blend) {
      coverage_run_neon(line, coverage, static_cast<int32_t>(to - from), paint.colour);
      continue;
    }
#endif
    blend_run<kWhite>(line, coverage, static_cast<int32_t>(to - from), paint);
  }
}

// The glyphs' coverage at their box corners blended into the parts of the surface inside
// the regions, glyph after glyph in the order given (as the rasterizer would blend them:
// neighbouring glyphs' coverage overlaps).
template <bool kWhite>
void blend_glyphs(Context& ctx, const CoverageCache& c, const Pending* pending, int32_t count,
                  const FT_BBox* regions, int32_t region_count, const Paint& paint) {
  for (int32_t i = 0; i < count; ++i) {
    const Pending& p = pending[i];
    const Entry& e = c.entries[p.entry];
    for (int32_t k = 0; k < region_count; ++k) {
      const FT_BBox& r = regions[k];
      if (e.groups_width == ctx.width && p.left >= r.xMin && p.left + e.groups_right <= r.xMax &&
          p.bottom >= r.yMin && p.bottom + e.height <= r.yMax) {
        blend_groups<kWhite>(ctx, entry_groups(c, e), p.left, ctx.height - p.bottom - e.height,
                             paint);
      } else {
        blend_rows<kWhite>(ctx, c, e, p.left, p.bottom, r, paint);
      }
    }
  }
}

void blend_pending(Context& ctx, const CoverageCache& c, const Pending* pending, int32_t count,
                   const FT_BBox* regions, int32_t region_count, uint32_t colour) {
  const Paint paint = make_paint(colour);
  if (colour == 0xFFFFFFFFu) {
    blend_glyphs<true>(ctx, c, pending, count, regions, region_count, paint);
  } else {
    blend_glyphs<false>(ctx, c, pending, count, regions, region_count, paint);
  }
}

// The groups of 4 pixels that cover a mask's coverage, row by row from the top: on each row
// a group starts at the first pixel with coverage not in a group yet, so the groups are
// disjoint (no pixel is blended twice), as few as can cover the row, and may reach up to 3
// columns past the box, where the coverage is zero. f(row from the top, column, the
// group's coverage word in memory order) for each.
template <typename F>
void for_each_group(const uint8_t* mask, FT_Pos width, FT_Pos stride, FT_Pos height, F f) {
  for (FT_Pos from_top = 0; from_top < height; ++from_top) {
    const uint8_t* row = mask + (height - 1 - from_top) * stride;
    for (FT_Pos x = 0; x < width;) {
      if (row[x] == 0) {
        ++x;
        continue;
      }
      uint8_t bytes[4] = {0, 0, 0, 0};
      for (FT_Pos k = 0; k < 4 && x + k < width; ++k) bytes[k] = row[x + k];
      uint32_t c4;
      std::memcpy(&c4, bytes, sizeof c4);
      f(from_top, x, c4);
      x += 4;
    }
  }
}

// The held-back blends.
void flush_pending(Context& ctx, CoverageCache& c) {
  if (c.pending_count == 0) return;
  blend_pending(ctx, c, c.pending, c.pending_count, c.batch_regions, c.batch_region_count,
                c.batch_colour);
  c.pending_count = 0;
}

// Whether a fill shares the pending blends' colour and clip regions (compared field by
// field: there is one region but for several scissor rectangles).
bool same_batch(const CoverageCache& c, const FT_BBox* regions, int32_t region_count,
                uint32_t colour) {
  if (colour != c.batch_colour || region_count != c.batch_region_count) return false;
  for (int32_t k = 0; k < region_count; ++k) {
    const FT_BBox& a = regions[k];
    const FT_BBox& b = c.batch_regions[k];
    if (a.xMin != b.xMin || a.yMin != b.yMin || a.xMax != b.xMax || a.yMax != b.yMax) return false;
  }
  return true;
}

// Blends an entry now, or while batching holds it back (with the colour and clip regions
// it shares with the ones before it: a change of either first does the pending ones).
void draw_entry(Context& ctx, CoverageCache& c, const Entry& e, FT_Pos left, FT_Pos bottom,
                const FT_BBox* regions, int32_t region_count, uint32_t colour) {
  if (!c.batching) {
    const Pending one{static_cast<int32_t>(&e - c.entries), left, bottom};
    blend_pending(ctx, c, &one, 1, regions, region_count, colour);
    return;
  }
  if (c.pending_count > 0 && !same_batch(c, regions, region_count, colour)) flush_pending(ctx, c);
  if (c.pending_count == 0) {
    c.batch_colour = colour;
    c.batch_region_count = region_count;
    std::memcpy(c.batch_regions, regions, sizeof(FT_BBox) * static_cast<size_t>(region_count));
  }
  c.pending[c.pending_count++] = {static_cast<int32_t>(&e - c.entries), left, bottom};
  if (c.pending_count == kMaxPending) {
    flush_pending(ctx, c);
  }
}

// Where the fill may paint: the clip box, or with several scissor rectangles each of them
// (inside the clip box). False when those overlap, since a pixel must be blended once.
int32_t clip_regions(const Context& ctx, const FT_BBox& clip, FT_BBox* out) {
  if (ctx.scissoring != VG_TRUE || ctx.clip_count <= 1) {
    out[0] = clip;
    return 1;
  }
  for (int32_t i = 0; i < ctx.clip_count; ++i) {
    const ScissorRect& a = ctx.clip[i];
    for (int32_t j = i + 1; j < ctx.clip_count; ++j) {
      const ScissorRect& b = ctx.clip[j];
      if (a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1) return -1;
    }
    out[i] = FT_BBox{a.x0 > clip.xMin ? a.x0 : clip.xMin, a.y0 > clip.yMin ? a.y0 : clip.yMin,
                     a.x1 < clip.xMax ? a.x1 : clip.xMax, a.y1 < clip.yMax ? a.y1 : clip.yMax};
  }
  return ctx.clip_count;
}

}  // namespace

CoverageCache* coverage_cache_create() {
  auto* c = static_cast<CoverageCache*>(std::malloc(sizeof(CoverageCache)));
  if (c == nullptr) return nullptr;
  // Only the bookkeeping is set: the stores are written before they are read, so their
  // pages stay untouched (and unbacked) until outlines fill them.
  std::memset(c->table, 0, sizeof c->table);
  std::memset(c->fast, 0, sizeof c->fast);
  c->mask_used = c->key_used = c->entry_count = c->fast_count = 0;
  c->full = false;
  c->stats = VgCoverageCacheStats{};
  c->batching = false;
  c->pending_count = 0;
  return c;
}

void coverage_cache_destroy(CoverageCache* c) { std::free(c); }

void coverage_cache_reset(CoverageCache* c) {
  if (c == nullptr) return;
  if (Context* ctx = vgi::current()) coverage_cache_flush(*ctx);  // pending blends name entries
  // An empty cache needs no clearing (whole frames reset it, and some programs draw only
  // whole frames).
  if (c->entry_count > 0) std::memset(c->table, 0, sizeof c->table);
  if (c->fast_count > 0) std::memset(c->fast, 0, sizeof c->fast);
  c->mask_used = c->key_used = c->entry_count = c->fast_count = 0;
  c->full = false;
}

// The fast key is exact when, for every point, 64 * (s * c + t) is formed without rounding
// on the way to 26.6 (then the outline at t + k is the outline at t moved by 64 k):
// c a multiple of 2^-16 of at most 16 (the path is on the grid), s an integer of at most
// 2048, t a multiple of 2^-16 of at most 16384. Every value is then a multiple of 2^-16
// below 2^16 (33 bits, exact in double), the rounding to 26.6 sees an exact value, and no
// point comes near the rasterizer's clamp at 65536 pixels. No shear: each coordinate has
// one product.
bool coverage_fast_key(const PathData& path, const VGfloat m[9], VGint fill_rule, FastKey* key) {
  if (!path.on_grid || m[1] != 0.0f || m[3] != 0.0f || m[2] != 0.0f || m[5] != 0.0f ||
      m[8] != 1.0f) {
    return false;
  }
  for (int k : {0, 4}) {
    if (!(std::fabs(m[k]) <= 2048.0f) || m[k] != std::floor(m[k])) return false;
  }
  int64_t grid[2];
  for (int k = 0; k < 2; ++k) {
    const double t = m[6 + k];
    if (!(std::fabs(t) <= 16384.0)) return false;
    const double scaled = t * 65536.0;
    if (scaled != std::floor(scaled)) return false;
    grid[k] = static_cast<int64_t>(scaled);
  }
  *key = FastKey{};
  key->revision = path.revision;
  key->fill_rule = fill_rule;
  key->sx = m[0];
  key->sy = m[4];
  // Whole pixels rounded down (an arithmetic shift floors), the fraction what is left.
  key->whole_x = static_cast<int32_t>(grid[0] >> 16);
  key->whole_y = static_cast<int32_t>(grid[1] >> 16);
  key->frac_x = static_cast<int32_t>(grid[0] & 0xFFFF);
  key->frac_y = static_cast<int32_t>(grid[1] & 0xFFFF);
  return true;
}

namespace {

bool same_fast(const FastKey& a, const FastKey& b) {
  return a.revision == b.revision && a.fill_rule == b.fill_rule &&
         std::memcmp(&a.sx, &b.sx, sizeof a.sx) == 0 && std::memcmp(&a.sy, &b.sy, sizeof a.sy) == 0 &&
         a.frac_x == b.frac_x && a.frac_y == b.frac_y;
}

uint32_t fast_slot(const FastKey& k) {
  uint32_t sx, sy;
  std::memcpy(&sx, &k.sx, 4);
  std::memcpy(&sy, &k.sy, 4);
  uint64_t h = k.revision * 0x9E3779B97F4A7C15ull;
  h ^= (uint64_t{static_cast<uint32_t>(k.frac_x)} << 16 | static_cast<uint32_t>(k.frac_y)) * 0xC2B2AE3D27D4EB4Full;
  h ^= (uint64_t{sx} << 32 | sy) * 0x165667B19E3779F9ull + static_cast<uint32_t>(k.fill_rule);
  h ^= h >> 31;
  return static_cast<uint32_t>(h) & (kFastSlots - 1);
}

// A full fast table starts over: paths refilled for every draw (the kit's rectangles) leave
// keys of data that is gone, and the live glyphs come back in at their next draw.
void remember_fast(CoverageCache& c, const FastKey& key, int32_t entry, FT_Pos left, FT_Pos bottom) {
  if (c.fast_count >= kFastSlots / 2) {
    std::memset(c.fast, 0, sizeof c.fast);
    c.fast_count = 0;
  }
  uint32_t slot = fast_slot(key);
  while (c.fast[slot].entry != 0) {
    if (same_fast(c.fast[slot].key, key)) return;
    slot = (slot + 1) & (kFastSlots - 1);
  }
  c.fast[slot] = FastSlot{key, entry + 1, static_cast<int32_t>(left - key.whole_x),
                          static_cast<int32_t>(bottom - key.whole_y)};
  ++c.fast_count;
}

}  // namespace

bool coverage_cache_fill_fast(Context& ctx, const FastKey& key, const FT_BBox& clip,
                              uint32_t colour) {
  CoverageCache* cache = ctx.coverage_cache;
  if (cache == nullptr) return false;
  CoverageCache& c = *cache;
  for (uint32_t slot = fast_slot(key); c.fast[slot].entry != 0; slot = (slot + 1) & (kFastSlots - 1)) {
    const FastSlot& f = c.fast[slot];
    if (!same_fast(f.key, key)) continue;
    FT_BBox regions[kMaxScissorRects];
    const int32_t region_count = clip_regions(ctx, clip, regions);
    if (region_count < 0) return false;
    const Entry& e = c.entries[f.entry - 1];
    ++c.stats.hits;
    ++c.stats.fast_hits;
    draw_entry(ctx, c, e, key.whole_x + f.left, key.whole_y + f.bottom, regions, region_count,
               colour);
    return true;
  }
  return false;
}

bool coverage_cache_fill(Context& ctx, const FT_Outline& outline, const FT_BBox& box,
                         const FT_BBox& clip, uint32_t colour, const FastKey* fast) {
  CoverageCache* cache = ctx.coverage_cache;
  if (cache == nullptr) return false;
  CoverageCache& c = *cache;
  const FT_Pos width = box.xMax - box.xMin;
  const FT_Pos height = box.yMax - box.yMin;
  FT_BBox regions[kMaxScissorRects];
  const int32_t region_count = clip_regions(ctx, clip, regions);
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || region_count < 0) {
    ++c.stats.uncached;
    flush_pending(ctx, c);  // the caller rasterizes it: what was drawn before goes first
    return false;
  }
  const size_t key_bytes = make_key(c, outline, box.xMin * 64, box.yMin * 64);
  const uint64_t hash = hash_bytes(c.scratch, key_bytes);
  uint32_t slot = static_cast<uint32_t>(hash) & (kTableSlots - 1);
  const Entry* found = nullptr;
  for (; c.table[slot] != 0; slot = (slot + 1) & (kTableSlots - 1)) {
    const Entry& e = c.entries[c.table[slot] - 1];
    if (e.hash == hash && static_cast<size_t>(e.key_bytes) == key_bytes &&
        std::memcmp(c.keys + e.key_offset, c.scratch, key_bytes) == 0) {
      found = &e;
      break;
    }
  }
  if (found != nullptr) {
    ++c.stats.hits;
  } else {
    const FT_Pos stride = (width + 3) & ~FT_Pos{3};
    const int64_t mask_bytes = int64_t{stride} * height + 4 * int64_t{height};
    if (c.full || c.entry_count >= kMaxEntries ||
        c.key_used + static_cast<int64_t>(key_bytes) > kKeyBytes ||
        c.mask_used + mask_bytes > kMaskBytes) {
      c.full = true;
      ++c.stats.uncached;
      flush_pending(ctx, c);
      return false;
    }
    // A miss: rasterize the whole outline once, as given, into its coverage bytes.
    uint8_t* mask = c.masks + c.mask_used;
    std::memset(mask, 0, static_cast<size_t>(mask_bytes));
    Recorder recorder{mask, static_cast<int32_t>(stride), box.xMin, box.yMin};
    FT_Raster_Params params{};
    params.source = &outline;
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = record_spans;
    params.user = &recorder;
    params.clip_box = box;
    // The same call as drawing it directly (in strips where FreeType's cell pool could
    // overflow), so the kept coverage is what a direct fill would blend.
    render_outline(ctx, const_cast<FT_Outline*>(&outline), params);
    uint8_t* extents = mask + stride * height;
    for (FT_Pos y = 0; y < height; ++y) {
      const uint8_t* row = mask + y * stride;
      uint16_t span[2] = {0, 0};
      FT_Pos first = 0;
      while (first < width && row[first] == 0) ++first;
      if (first < width) {
        FT_Pos end = width;
        while (row[end - 1] == 0) --end;
        span[0] = static_cast<uint16_t>(first & ~FT_Pos{3});
        span[1] = static_cast<uint16_t>((end + 3) & ~FT_Pos{3});
      }
      std::memcpy(extents + 4 * y, span, sizeof span);
    }
    // The group lists, where they fit in the store and their offsets in 32 bits.
    int32_t partial_count = 0;
    int32_t full_count = 0;
    int32_t groups_right = 0;
    for_each_group(mask, width, stride, height, [&](FT_Pos, FT_Pos x, uint32_t c4) {
      partial_count += c4 != 0xFFFFFFFFu;
      full_count += c4 == 0xFFFFFFFFu;
      if (x + 4 > groups_right) groups_right = static_cast<int32_t>(x + 4);
    });
    int64_t used_bytes = mask_bytes;
    const int64_t list_bytes = 20 * int64_t{partial_count} + 4 * int64_t{full_count};
    const bool lists = c.mask_used + mask_bytes + list_bytes <= kMaskBytes &&
                       int64_t{ctx.width} * height <= INT32_MAX;
    if (lists) {
      uint8_t* spreads = extents + 4 * height;
      uint8_t* partial = spreads + 16 * static_cast<size_t>(partial_count);
      uint8_t* full = partial + 4 * static_cast<size_t>(partial_count);
      int32_t np = 0;
      int32_t nf = 0;
      for_each_group(mask, width, stride, height, [&](FT_Pos from_top, FT_Pos x, uint32_t c4) {
        const int32_t at = static_cast<int32_t>(from_top * ctx.width + x);
        if (c4 == 0xFFFFFFFFu) {
          std::memcpy(full + 4 * nf++, &at, sizeof at);
        } else {
          const U16x8 twice = spread(c4);
          std::memcpy(spreads + 16 * np, &twice, sizeof twice);
          std::memcpy(partial + 4 * np++, &at, sizeof at);
        }
      });
      used_bytes += list_bytes;
    }
    Entry& e = c.entries[c.entry_count];
    e.hash = hash;
    e.key_offset = c.key_used;
    e.key_bytes = static_cast<int32_t>(key_bytes);
    e.mask_offset = static_cast<int32_t>(c.mask_used);
    e.width = static_cast<int32_t>(width);
    e.height = static_cast<int32_t>(height);
    e.stride = static_cast<int32_t>(stride);
    std::memcpy(c.keys + c.key_used, c.scratch, key_bytes);
    c.key_used += static_cast<int32_t>(key_bytes);
    e.partial_groups = lists ? partial_count : 0;
    e.full_groups = lists ? full_count : 0;
    e.groups_width = lists ? ctx.width : 0;
    e.groups_right = groups_right;
    c.mask_used += static_cast<int32_t>(used_bytes);
    c.table[slot] = ++c.entry_count;
    ++c.stats.misses;
    found = &e;
  }
  if (fast != nullptr) {
    remember_fast(c, *fast, static_cast<int32_t>(found - c.entries), box.xMin, box.yMin);
  }
  draw_entry(ctx, c, *found, box.xMin, box.yMin, regions, region_count, colour);
  return true;
}

void coverage_cache_flush(Context& ctx) {
  if (ctx.coverage_cache != nullptr) flush_pending(ctx, *ctx.coverage_cache);
}

VgCoverageCacheStats coverage_cache_stats(const CoverageCache* c) {
  if (c == nullptr) return VgCoverageCacheStats{};
  VgCoverageCacheStats s = c->stats;
  s.bytes_used = int64_t{c->mask_used} + c->key_used;
  s.entries = c->entry_count;
  return s;
}

}  // namespace vgi

void vg_coverage_cache_enable(VGboolean on) {
  vgi::Context* ctx = vgi::current();
  if (ctx == nullptr) return;
  vgi::coverage_cache_flush(*ctx);
  ctx->coverage_cache_on = on == VG_TRUE;
}

void vg_coverage_batch(VGboolean on) {
  vgi::Context* ctx = vgi::current();
  if (ctx == nullptr || ctx->coverage_cache == nullptr) return;
  vgi::coverage_cache_flush(*ctx);
  ctx->coverage_cache->batching = on == VG_TRUE;
}

void vg_coverage_cache_reset() {
  if (vgi::Context* ctx = vgi::current()) vgi::coverage_cache_reset(ctx->coverage_cache);
}

VgCoverageCacheStats vg_coverage_cache_stats() {
  const vgi::Context* ctx = vgi::current();
  return ctx != nullptr ? vgi::coverage_cache_stats(ctx->coverage_cache) : VgCoverageCacheStats{};
}

void vg_coverage_blend_row(uint32_t* pixels, const uint8_t* coverage, int32_t n, uint32_t colour) {
  if (n <= 0) return;
#if LB_VG_NEON_DISPATCH
  if (vgi::neon_blend) return vgi::coverage_run_neon(pixels, coverage, n, colour);
#endif
  const vgi::Paint paint = vgi::make_paint(colour);
  if (colour == 0xFFFFFFFFu) {
    vgi::blend_run<true>(pixels, coverage, n, paint);
  } else {
    vgi::blend_run<false>(pixels, coverage, n, paint);
  }
}
