// The coverage cache: FreeType's spans of a filled outline, kept so that the same outline
// drawn again at a whole-pixel offset is blended from the stored spans instead of being
// rasterized anew. Text that scrolls by whole pixels (the ticker) hits it in every frame.
//
// Why this is exact: the smooth rasterizer works on integer 26.6 coordinates, and shifting
// every point by a multiple of 64 shifts every cell by whole pixels without changing any
// area or cover, so the coverage of each pixel moves with the outline and nothing else
// changes. The key is therefore the outline itself with its box corner moved to the
// origin: the points (26.6, relative to the corner), the tags, the contour ends and the
// fill flags, compared in full on every hit. A glyph whose 26.6 points differ in any bit
// (another fractional pen offset, another size) is another entry.
//
// The spans are taken with FreeType's clip box set to the outline's own box, and clipped
// to the drawing's clip box when they are blended. FreeType's coverage of a pixel does not
// depend on the clip box (cells left of it are folded into its first column, rows above
// and below it are skipped whole), so the pixels are the ones a clipped render gives.
//
// Memory is fixed when the context is made: at most kMaxSpans spans and kKeyBytes of keys.
// When either is used up the cache stops taking entries (hits still hit) and outlines
// that are not in it are drawn the usual way, until vg_coverage_cache_reset.
#include <cstdlib>
#include <cstring>
#include <new>

#include "vg/internal.h"

#include FT_OUTLINE_H

namespace vgi {

namespace {

constexpr int32_t kMaxSpans = 1 << 19;         // 8 bytes each: 4 MiB
constexpr int32_t kKeyBytes = 1 << 20;         // 1 MiB of outline keys
constexpr int32_t kTableSlots = 1 << 13;       // open addressing, at most half full
constexpr int32_t kMaxEntries = kTableSlots / 2;
// Spans store their position relative to the outline's box in 16 bits; an outline larger
// than this on either side (a glyph of a huge point size) is never cached.
constexpr int32_t kMaxSide = 4096;

struct CachedSpan {
  int16_t x;  // pixels right of the box's left edge
  int16_t y;  // rows above the box's bottom edge
  uint16_t len;
  uint8_t coverage;
};

struct Entry {
  uint64_t hash;
  int32_t key_offset;
  int32_t key_bytes;
  int32_t span_offset;
  int32_t span_count;
};

}  // namespace

struct CoverageCache {
  CachedSpan spans[kMaxSpans];
  uint8_t keys[kKeyBytes];
  Entry entries[kMaxEntries];
  int32_t table[kTableSlots];  // entry index + 1, 0 when free
  // The key of the outline being drawn: 8 bytes a point, a tag a point, 2 bytes a
  // contour, 4 bytes of flags.
  uint8_t scratch[kMaxOutlinePoints * 11 + 8];
  int32_t span_used;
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
  std::memcpy(out, outline.contours, static_cast<size_t>(outline.n_contours) * sizeof(short));
  out += static_cast<size_t>(outline.n_contours) * sizeof(short);
  const int32_t flags = outline.flags;
  std::memcpy(out, &flags, sizeof flags);
  out += sizeof flags;
  return static_cast<size_t>(out - c.scratch);
}

struct Recorder {
  CoverageCache* cache;
  FT_Pos left, bottom;  // the box corner, pixels
  bool overflow;
};

void record_spans(int y, int count, const FT_Span* spans, void* user) {
  Recorder& r = *static_cast<Recorder*>(user);
  CoverageCache& c = *r.cache;
  if (c.span_used + count > kMaxSpans) {
    r.overflow = true;
    return;
  }
  for (int i = 0; i < count; ++i) {
    c.spans[c.span_used++] = CachedSpan{static_cast<int16_t>(spans[i].x - r.left),
                                        static_cast<int16_t>(y - r.bottom), spans[i].len,
                                        spans[i].coverage};
  }
}

// The entry's spans at the box corner (left, bottom), clipped to clip, blended in the
// order FreeType gave them; consecutive spans of one row go to the blender together.
void replay(const CoverageCache& c, const Entry& e, FT_Pos left, FT_Pos bottom,
            const FT_BBox& clip, void* target) {
  constexpr int kBatch = 64;
  FT_Span row[kBatch];
  int n = 0;
  int row_y = 0;
  const CachedSpan* s = c.spans + e.span_offset;
  for (int32_t i = 0; i < e.span_count; ++i) {
    const int y = static_cast<int>(bottom + s[i].y);
    if (y < clip.yMin || y >= clip.yMax) continue;
    const FT_Pos x = left + s[i].x;
    const FT_Pos x0 = x > clip.xMin ? x : clip.xMin;
    const FT_Pos end = x + s[i].len;
    const FT_Pos x1 = end < clip.xMax ? end : clip.xMax;
    if (x0 >= x1) continue;
    if (n > 0 && (y != row_y || n == kBatch)) {
      blend_span_row(target, row_y, n, row);
      n = 0;
    }
    row_y = y;
    row[n].x = static_cast<short>(x0);
    row[n].len = static_cast<unsigned short>(x1 - x0);
    row[n].coverage = s[i].coverage;
    ++n;
  }
  if (n > 0) blend_span_row(target, row_y, n, row);
}

}  // namespace

CoverageCache* coverage_cache_create() {
  auto* c = static_cast<CoverageCache*>(std::malloc(sizeof(CoverageCache)));
  if (c == nullptr) return nullptr;
  // Only the bookkeeping is set: the stores are written before they are read, so their
  // pages stay untouched (and unbacked) until outlines fill them.
  std::memset(c->table, 0, sizeof c->table);
  c->span_used = c->key_used = c->entry_count = 0;
  c->full = false;
  c->stats = VgCoverageCacheStats{};
  return c;
}

void coverage_cache_destroy(CoverageCache* c) { std::free(c); }

void coverage_cache_reset(CoverageCache* c) {
  if (c == nullptr) return;
  std::memset(c->table, 0, sizeof c->table);
  c->span_used = c->key_used = c->entry_count = 0;
  c->full = false;
}

bool coverage_cache_fill(Context& ctx, const FT_Outline& outline, const FT_BBox& box,
                         const FT_BBox& clip, void* target) {
  CoverageCache* cache = ctx.coverage_cache;
  if (cache == nullptr) return false;
  CoverageCache& c = *cache;
  const FT_Pos width = box.xMax - box.xMin;
  const FT_Pos height = box.yMax - box.yMin;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    ++c.stats.uncached;
    return false;
  }
  const size_t key_bytes = make_key(c, outline, box.xMin * 64, box.yMin * 64);
  const uint64_t hash = hash_bytes(c.scratch, key_bytes);
  uint32_t slot = static_cast<uint32_t>(hash) & (kTableSlots - 1);
  for (; c.table[slot] != 0; slot = (slot + 1) & (kTableSlots - 1)) {
    const Entry& e = c.entries[c.table[slot] - 1];
    if (e.hash == hash && static_cast<size_t>(e.key_bytes) == key_bytes &&
        std::memcmp(c.keys + e.key_offset, c.scratch, key_bytes) == 0) {
      ++c.stats.hits;
      replay(c, e, box.xMin, box.yMin, clip, target);
      return true;
    }
  }
  if (c.full || c.entry_count >= kMaxEntries ||
      c.key_used + static_cast<int64_t>(key_bytes) > kKeyBytes) {
    c.full = true;
    ++c.stats.uncached;
    return false;
  }
  // A miss: rasterize the whole outline once, as given, recording its spans.
  Recorder recorder{&c, box.xMin, box.yMin, false};
  const int32_t first_span = c.span_used;
  FT_Raster_Params params{};
  params.source = &outline;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = record_spans;
  params.user = &recorder;
  params.clip_box = box;
  FT_Outline_Render(ctx.ft_library, const_cast<FT_Outline*>(&outline), &params);
  if (recorder.overflow) {
    c.span_used = first_span;
    c.full = true;
    ++c.stats.uncached;
    return false;
  }
  Entry& e = c.entries[c.entry_count];
  e.hash = hash;
  e.key_offset = c.key_used;
  e.key_bytes = static_cast<int32_t>(key_bytes);
  e.span_offset = first_span;
  e.span_count = c.span_used - first_span;
  std::memcpy(c.keys + c.key_used, c.scratch, key_bytes);
  c.key_used += static_cast<int32_t>(key_bytes);
  c.table[slot] = ++c.entry_count;
  ++c.stats.misses;
  replay(c, e, box.xMin, box.yMin, clip, target);
  return true;
}

VgCoverageCacheStats coverage_cache_stats(const CoverageCache* c) {
  if (c == nullptr) return VgCoverageCacheStats{};
  VgCoverageCacheStats s = c->stats;
  s.bytes_used = int64_t{c->span_used} * static_cast<int64_t>(sizeof(CachedSpan)) + c->key_used;
  s.entries = c->entry_count;
  return s;
}

}  // namespace vgi

void vg_coverage_cache_enable(VGboolean on) {
  if (vgi::Context* ctx = vgi::current()) ctx->coverage_cache_on = on == VG_TRUE;
}

void vg_coverage_cache_reset() {
  if (vgi::Context* ctx = vgi::current()) vgi::coverage_cache_reset(ctx->coverage_cache);
}

VgCoverageCacheStats vg_coverage_cache_stats() {
  const vgi::Context* ctx = vgi::current();
  return ctx != nullptr ? vgi::coverage_cache_stats(ctx->coverage_cache) : VgCoverageCacheStats{};
}
