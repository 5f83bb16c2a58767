// The context: surface memory, the FreeType library the rasterizer uses, the parameter
// state behind vgSet*/vgGet*, vgClear and the error state.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vg/internal.h"
#include "vg/kernels.h"

namespace vgi {
namespace {

// The one context every function here works on: null until vg_context_create has built everything,
// and null again after vg_context_destroy. It is a plain pointer with no locking, and it owns the
// pixels, the FreeType library and the coverage cache.
Context* g_context = nullptr;

VGfloat clamp01(VGfloat v) {
  if (!(v > 0.0f)) return 0.0f;  // NaN becomes 0 as well
  return v < 1.0f ? v : 1.0f;
}

// Float to int for parameters given as floats: floor, saturated, NaN as 0.
VGint to_int(VGfloat v) {
  // NaN is the only value unequal to itself. It has to be caught first, because both range tests
  // below are false for it and converting NaN to an integer is undefined.
  if (!(v == v)) return 0;
  // 2147483520 is the largest float below 2^31, so everything from there up saturates and the cast
  // below only sees values that fit.
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  // The floor matters for negative values: -0.5 becomes -1, where the cast alone would give 0.
  return static_cast<VGint>(std::floor(v));
}

// These parameters take several values. vgSeti and vgSetf refuse them with this test, and
// set_param uses it to choose which count rule applies.
bool is_vector_param(VGint type) {
  return type == VG_SCISSOR_RECTS || type == VG_CLEAR_COLOR || type == VG_TILE_FILL_COLOR;
}

// One setter for all four vgSet* forms: exactly one of f and i is non-null.
void set_param(VGint type, VGint count, const VGfloat* f, const VGint* i) {
  Context* ctx = current();
  if (ctx == nullptr) return;
  if (count < 0 || (count > 0 && f == nullptr && i == nullptr)) {
    set_error(VG_ILLEGAL_ARGUMENT_ERROR);
    return;
  }
  // Whichever pointer is non-null decides the source, so values are converted only when the
  // parameter needs the other type. An integer beyond 2^24 may round on its way to float: 16777217
  // becomes 16777216.
  auto as_float = [&](VGint k) { return f != nullptr ? f[k] : static_cast<VGfloat>(i[k]); };
  auto as_int = [&](VGint k) { return f != nullptr ? to_int(f[k]) : i[k]; };
  if (is_vector_param(type)) {
    if (type == VG_SCISSOR_RECTS) {
      // A count of 0 passes and leaves no rectangles, so with scissoring on vgClear then touches
      // nothing.
      if (count % 4 != 0) {
        set_error(VG_ILLEGAL_ARGUMENT_ERROR);
        return;
      }
      // Rectangles past the maximum are ignored, as OpenVG does.
      const VGint kept = count < kMaxScissorRects * 4 ? count : kMaxScissorRects * 4;
      for (VGint k = 0; k < kept; ++k) ctx->scissor_values[k] = as_int(k);
      ctx->scissor_count = kept / 4;
      // Drawing reads the derived ctx->clip and not scissor_values, so the two must be brought
      // back in step on every change.
      rebuild_clip(*ctx);
      return;
    }
    if (count != 4) {
      set_error(VG_ILLEGAL_ARGUMENT_ERROR);
      return;
    }
    VGfloat* target = type == VG_CLEAR_COLOR ? ctx->clear_color : ctx->tile_fill_color;
    for (VGint k = 0; k < 4; ++k) target[k] = clamp01(as_float(k));
    return;
  }
  if (count != 1) {
    set_error(VG_ILLEGAL_ARGUMENT_ERROR);
    return;
  }
  const VGint vi = as_int(0);
  const VGfloat vf = as_float(0);
  // An accepted value returns from inside its case. A break means the value or the type was
  // refused and leads to the error after the switch, with the old setting kept.
  switch (type) {
    case VG_MATRIX_MODE:
      if (vi < VG_MATRIX_PATH_USER_TO_SURFACE || vi > VG_MATRIX_GLYPH_USER_TO_SURFACE) break;
      ctx->matrix_mode = vi;
      return;
    case VG_FILL_RULE:
      if (vi != VG_EVEN_ODD && vi != VG_NON_ZERO) break;
      ctx->fill_rule = vi;
      return;
    case VG_BLEND_MODE:
      // Only the two blends the header declares are implemented.
      if (vi != VG_BLEND_SRC && vi != VG_BLEND_SRC_OVER) break;
      ctx->blend_mode = vi;
      return;
    case VG_SCISSORING:
    case VG_MASKING:
      if (vi != VG_TRUE && vi != VG_FALSE) break;
      (type == VG_SCISSORING ? ctx->scissoring : ctx->masking) = vi == VG_TRUE ? VG_TRUE : VG_FALSE;
      return;
    case VG_STROKE_LINE_WIDTH: ctx->stroke_width = vf; return;
    case VG_STROKE_MITER_LIMIT: ctx->miter_limit = vf; return;
    case VG_STROKE_CAP_STYLE: ctx->cap_style = vi; return;
    case VG_STROKE_JOIN_STYLE: ctx->join_style = vi; return;
    case VG_RENDERING_QUALITY: ctx->rendering_quality = vi; return;
    case VG_IMAGE_QUALITY: ctx->image_quality = vi; return;
    case VG_IMAGE_MODE: ctx->image_mode = vi; return;
    case VG_MAX_SCISSOR_RECTS: return;  // read-only: setting it is ignored
    default: break;
  }
  set_error(VG_ILLEGAL_ARGUMENT_ERROR);
}

// Scalar parameters as float; vector ones are not readable through the scalar getters.
bool get_param(VGint type, VGfloat* out) {
  // On false, *out is left untouched and the public getters return 0. A vector or unknown type
  // also records an error, while a call without a context cannot, as there is nowhere to keep it.
  const Context* ctx = current();
  if (ctx == nullptr) return false;
  switch (type) {
    case VG_MATRIX_MODE: *out = static_cast<VGfloat>(ctx->matrix_mode); return true;
    case VG_FILL_RULE: *out = static_cast<VGfloat>(ctx->fill_rule); return true;
    case VG_BLEND_MODE: *out = static_cast<VGfloat>(ctx->blend_mode); return true;
    case VG_SCISSORING: *out = static_cast<VGfloat>(ctx->scissoring); return true;
    case VG_MASKING: *out = static_cast<VGfloat>(ctx->masking); return true;
    case VG_STROKE_LINE_WIDTH: *out = ctx->stroke_width; return true;
    case VG_STROKE_MITER_LIMIT: *out = ctx->miter_limit; return true;
    case VG_STROKE_CAP_STYLE: *out = static_cast<VGfloat>(ctx->cap_style); return true;
    case VG_STROKE_JOIN_STYLE: *out = static_cast<VGfloat>(ctx->join_style); return true;
    case VG_RENDERING_QUALITY: *out = static_cast<VGfloat>(ctx->rendering_quality); return true;
    case VG_IMAGE_QUALITY: *out = static_cast<VGfloat>(ctx->image_quality); return true;
    case VG_IMAGE_MODE: *out = static_cast<VGfloat>(ctx->image_mode); return true;
    case VG_MAX_SCISSOR_RECTS: *out = static_cast<VGfloat>(kMaxScissorRects); return true;
    default: set_error(VG_ILLEGAL_ARGUMENT_ERROR); return false;
  }
}

}  // namespace

Context* current() { return g_context; }

// The first error sticks: later ones are dropped until vgGetError clears it. Without a context
// nothing is recorded, and vgGetError reports that state by itself.
void set_error(VGErrorCode error) {
  if (g_context != nullptr && g_context->error == VG_NO_ERROR) g_context->error = error;
}

void matrix_identity(VGfloat m[9]) {
  // The indices divisible by 4 are 0, 4 and 8, the diagonal of a 3 by 3 matrix.
  for (int k = 0; k < 9; ++k) m[k] = (k % 4 == 0) ? 1.0f : 0.0f;
}

// Packs alpha in the top byte, then red, green and blue, each multiplied by alpha and rounded to
// nearest by the + 127. For (1, 0.5, 0, 0.5), alpha and green are both 128 before multiplying; red
// becomes 128 and green (128 * 128 + 127) / 255 = 64, giving 0x80804000. No channel can exceed
// alpha, which source-over blending relies on.
uint32_t premultiply(const VGfloat rgba[4]) {
  const auto to8 = [](VGfloat v) { return static_cast<uint32_t>(std::lround(clamp01(v) * 255.0f)); };
  const uint32_t a = to8(rgba[3]);
  const uint32_t r = (to8(rgba[0]) * a + 127) / 255;
  const uint32_t g = (to8(rgba[1]) * a + 127) / 255;
  const uint32_t b = (to8(rgba[2]) * a + 127) / 255;
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Turns the stored x, y, width, height into half-open corners cut to the surface. On a 100 by 50
// surface (-10, 5, 30, 100) becomes x 0 to 20, y 5 to 50. Overlapping rectangles are kept as they
// are, so users of the clip must deal with overlap themselves.
void rebuild_clip(Context& ctx) {
  ctx.clip_count = 0;
  for (int32_t k = 0; k < ctx.scissor_count; ++k) {
    const VGint* v = &ctx.scissor_values[4 * k];
    if (v[2] <= 0 || v[3] <= 0) continue;  // rectangles without area add nothing
    const int64_t x0 = v[0] > 0 ? v[0] : 0;
    const int64_t y0 = v[1] > 0 ? v[1] : 0;
    // The sum is formed in 64 bits because the caller's x + width may pass the 32-bit range.
    const int64_t x1 = std::min<int64_t>(int64_t{v[0]} + v[2], ctx.width);
    const int64_t y1 = std::min<int64_t>(int64_t{v[1]} + v[3], ctx.height);
    // Rectangles off the surface are dropped, so each one kept has at least one pixel, its corners
    // fit in 32 bits, and clip_count may be lower than scissor_count.
    if (x0 >= x1 || y0 >= y1) continue;
    ctx.clip[ctx.clip_count++] = ScissorRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                                             static_cast<int32_t>(x1), static_cast<int32_t>(y1)};
  }
}

}  // namespace vgi

using vgi::Context;

bool vg_context_create(VGint width, VGint height) {
  // The old context goes before the size is checked, so a failed create leaves no context at all.
  vg_context_destroy();
  if (width < 1 || width > 16384 || height < 1 || height > 16384) return false;
  auto* ctx = new (std::nothrow) Context{};
  if (ctx == nullptr) return false;
  const size_t words = static_cast<size_t>(width) * static_cast<size_t>(height);
  // calloc makes the surface start as transparent black. At the largest size, 16384 by 16384, this
  // is 1 GiB.
  ctx->pixels = static_cast<uint32_t*>(std::calloc(words, sizeof(uint32_t)));
  FT_Library library = nullptr;
  // FreeType is started only if the pixels were allocated, so the failure path has no library to
  // close, and freeing null pixels does nothing.
  if (ctx->pixels == nullptr || FT_Init_FreeType(&library) != 0) {
    std::free(ctx->pixels);
    delete ctx;
    return false;
  }
  ctx->ft_library = library;
  // Without the cache's memory everything still draws, only without the cache.
  ctx->coverage_cache = vgi::coverage_cache_create();
  // The cache stays unused until vg_coverage_cache_enable turns it on.
  ctx->coverage_cache_on = false;
  ctx->width = width;
  ctx->height = height;
  ctx->error = VG_NO_ERROR;
  ctx->matrix_mode = VG_MATRIX_PATH_USER_TO_SURFACE;
  for (auto& m : ctx->matrices) vgi::matrix_identity(m);
  ctx->fill_rule = VG_EVEN_ODD;
  ctx->blend_mode = VG_BLEND_SRC_OVER;
  ctx->rendering_quality = 0x1202;  // VG_RENDERING_QUALITY_BETTER, OpenVG's default
  ctx->image_quality = 0x1F01;      // VG_IMAGE_QUALITY_FASTER
  ctx->image_mode = 0x1F00;         // VG_DRAW_IMAGE_NORMAL
  ctx->cap_style = 0x1700;          // VG_CAP_BUTT
  ctx->join_style = 0x1800;         // VG_JOIN_MITER
  ctx->stroke_width = 1.0f;
  ctx->miter_limit = 4.0f;
  ctx->scissoring = VG_FALSE;
  ctx->masking = VG_FALSE;
  ctx->fill_paint = ctx->stroke_paint = VG_INVALID_HANDLE;
  ctx->fill_rgba[0] = ctx->fill_rgba[1] = ctx->fill_rgba[2] = 0.0f;
  ctx->fill_rgba[3] = 1.0f;
  // Opaque black, the premultiplied form of the fill_rgba set just above; the two must agree.
  ctx->fill_colour = 0xFF000000u;
  vgi::g_context = ctx;
  return true;
}

void vg_context_destroy() {
  Context* ctx = vgi::g_context;
  if (ctx == nullptr) return;
  // Runs while g_context is still set, as it takes no context argument, and before the FreeType
  // library is closed. The cache is then simply freed, so blends still pending at that point are
  // dropped with the pixels.
  vgi::destroy_all_objects();
  FT_Done_FreeType(ctx->ft_library);
  vgi::coverage_cache_destroy(ctx->coverage_cache);
  std::free(ctx->pixels);
  delete ctx;
  vgi::g_context = nullptr;
}

// The pointer belongs to the context and dies with it. Nothing is flushed here, so blends held
// back by vg_coverage_batch are not yet in the pixels.
const uint32_t* vg_surface_pixels() { return vgi::g_context ? vgi::g_context->pixels : nullptr; }
VGint vg_surface_width() { return vgi::g_context ? vgi::g_context->width : 0; }
VGint vg_surface_height() { return vgi::g_context ? vgi::g_context->height : 0; }

// Writes at most max rectangles as x0, y0, x1, y1 with exclusive ends, but returns the full
// number, so a result above max tells the caller its array was too short. With max 0, rects is not
// touched.
VGint vg_drawable_rects(VGint (*rects)[4], VGint max) {
  const Context* ctx = vgi::g_context;
  if (ctx == nullptr) return 0;
  if (ctx->scissoring != VG_TRUE) {
    if (max > 0) {
      rects[0][0] = rects[0][1] = 0;
      rects[0][2] = ctx->width;
      rects[0][3] = ctx->height;
    }
    return 1;
  }
  for (int32_t k = 0; k < ctx->clip_count && k < max; ++k) {
    const vgi::ScissorRect& r = ctx->clip[k];
    rects[k][0] = r.x0;
    rects[k][1] = r.y0;
    rects[k][2] = r.x1;
    rects[k][3] = r.y1;
  }
  return ctx->clip_count;
}

VGErrorCode vgGetError() {
  Context* ctx = vgi::g_context;
  if (ctx == nullptr) return VG_NO_CONTEXT_ERROR;
  // Reading the error also clears it, which lets the next one be recorded.
  const VGErrorCode error = ctx->error;
  ctx->error = VG_NO_ERROR;
  return error;
}

void vgSeti(VGParamType type, VGint value) {
  if (vgi::is_vector_param(type)) return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  vgi::set_param(type, 1, nullptr, &value);
}
void vgSetf(VGParamType type, VGfloat value) {
  if (vgi::is_vector_param(type)) return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  vgi::set_param(type, 1, &value, nullptr);
}
void vgSetiv(VGParamType type, VGint count, const VGint* values) {
  if (values == nullptr && count > 0) return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  // A null array with count 0 is allowed. set_param picks its source by which pointer is non-null,
  // so it gets a valid address that it never reads.
  static const VGint kNone = 0;
  vgi::set_param(type, count, nullptr, values != nullptr ? values : &kNone);
}
void vgSetfv(VGParamType type, VGint count, const VGfloat* values) {
  if (values == nullptr && count > 0) return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  static const VGfloat kNone = 0.0f;
  vgi::set_param(type, count, values != nullptr ? values : &kNone, nullptr);
}
VGint vgGeti(VGParamType type) {
  VGfloat value = 0.0f;
  // The cast truncates toward zero, unlike the floor used when setting: a line width of 2.7 reads
  // back as 2.
  return vgi::get_param(type, &value) ? static_cast<VGint>(value) : 0;
}
VGfloat vgGetf(VGParamType type) {
  VGfloat value = 0.0f;
  return vgi::get_param(type, &value) ? value : 0.0f;
}

// Fills (x, y, width, height), in surface pixels with y up, with the clear colour, limited
// to the surface and, while scissoring is on, to the scissor rectangles (a clear replaces
// pixels, so overlapping rectangles may simply be cleared twice).
void vgClear(VGint x, VGint y, VGint width, VGint height) {
  Context* ctx = vgi::g_context;
  if (ctx == nullptr) return;
  if (width <= 0 || height <= 0) return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  vgi::coverage_cache_flush(*ctx);  // blends held back come before the clear
  const uint32_t colour = vgi::premultiply(ctx->clear_color);
  const vgi::ScissorRect whole{0, 0, ctx->width, ctx->height};
  const bool scissored = ctx->scissoring == VG_TRUE;
  // With scissoring on and no rectangle left in the clip the count is 0 and the surface stays as
  // it is.
  const int32_t count = scissored ? ctx->clip_count : 1;
  for (int32_t k = 0; k < count; ++k) {
    const vgi::ScissorRect& r = scissored ? ctx->clip[k] : whole;
    const int64_t x0 = std::max<int64_t>(x, r.x0);
    const int64_t y0 = std::max<int64_t>(y, r.y0);
    const int64_t x1 = std::min<int64_t>(int64_t{x} + width, r.x1);
    const int64_t y1 = std::min<int64_t>(int64_t{y} + height, r.y1);
    if (x0 >= x1 || y0 >= y1) continue;
    // Surface rows are stored top first: user row y is stored row height - 1 - y. Whole
    // rows are one contiguous run (the per-frame clear of the full surface).
    const bool whole_rows = x0 == 0 && x1 == ctx->width;
    const int64_t runs = whole_rows ? 1 : y1 - y0;
    const int64_t run_length = whole_rows ? (y1 - y0) * ctx->width : x1 - x0;
    for (int64_t r_index = 0; r_index < runs; ++r_index) {
      // The highest user row comes first in memory, so a single run starts at y1 - 1. Clearing
      // rows 10 to 19 of a 480-high surface starts at stored row 460 and runs on through 469.
      const int64_t row = whole_rows ? y1 - 1 : y0 + r_index;
      uint32_t* run = ctx->pixels + static_cast<size_t>(ctx->height - 1 - row) * ctx->width + x0;
      // An all-zero pixel is the same in every byte, so memset can write it; other colours need a
      // fill by whole words.
      if (colour == 0) {
        std::memset(run, 0, static_cast<size_t>(run_length) * sizeof(uint32_t));
      } else {
#if LB_VG_NEON_DISPATCH
        if (vgi::neon_blend) {
          vgi::fill_words_neon(run, static_cast<size_t>(run_length), colour);
          continue;
        }
#endif
        vgi::fill_words(run, static_cast<size_t>(run_length), colour);
      }
    }
  }
}

const char* vg_error_name(VGErrorCode error) {
  switch (error) {
    case VG_NO_ERROR: return "VG_NO_ERROR";
    case VG_BAD_HANDLE_ERROR: return "VG_BAD_HANDLE_ERROR";
    case VG_ILLEGAL_ARGUMENT_ERROR: return "VG_ILLEGAL_ARGUMENT_ERROR";
    case VG_OUT_OF_MEMORY_ERROR: return "VG_OUT_OF_MEMORY_ERROR";
    case VG_PATH_CAPABILITY_ERROR: return "VG_PATH_CAPABILITY_ERROR";
    case VG_UNSUPPORTED_IMAGE_FORMAT_ERROR: return "VG_UNSUPPORTED_IMAGE_FORMAT_ERROR";
    case VG_UNSUPPORTED_PATH_FORMAT_ERROR: return "VG_UNSUPPORTED_PATH_FORMAT_ERROR";
    case VG_IMAGE_IN_USE_ERROR: return "VG_IMAGE_IN_USE_ERROR";
    case VG_NO_CONTEXT_ERROR: return "VG_NO_CONTEXT_ERROR";
  }
  // Reached for values not listed above, so the result is never null.
  return "unknown VG error";
}
