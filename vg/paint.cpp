// Paints: solid colours only. The context keeps the bound fill paint's colour itself, so
// drawing never looks a paint up and a paint destroyed while bound keeps painting as it
// was (OpenVG keeps a bound paint alive until it is unbound).
#include <cmath>

#include "vg/internal.h"

using vgi::Kind;

namespace {
constexpr VGfloat kOpaqueBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};
}

VGPaint vgCreatePaint() {
  if (vgi::current() == nullptr) return VG_INVALID_HANDLE;
  const VGPaint handle = vgi::create_object(Kind::kPaint);
  if (handle == VG_INVALID_HANDLE) {
    vgi::set_error(VG_OUT_OF_MEMORY_ERROR);
    return VG_INVALID_HANDLE;
  }
  vgi::PaintData& paint = vgi::lookup(handle, Kind::kPaint)->paint;
  for (int k = 0; k < 4; ++k) paint.rgba[k] = kOpaqueBlack[k];
  return handle;
}

void vgDestroyPaint(VGPaint paint) {
  if (vgi::lookup(paint, Kind::kPaint) == nullptr) return vgi::set_error(VG_BAD_HANDLE_ERROR);
  vgi::destroy_object(paint);
}

// VG_INVALID_HANDLE restores the default paint (opaque black) for the given modes.
void vgSetPaint(VGPaint paint, VGbitfield paintModes) {
  vgi::Context* ctx = vgi::current();
  if (ctx == nullptr) return;
  const vgi::Object* object = nullptr;
  if (paint != VG_INVALID_HANDLE) {
    object = vgi::lookup(paint, Kind::kPaint);
    if (object == nullptr) return vgi::set_error(VG_BAD_HANDLE_ERROR);
  }
  if (paintModes == 0 || (paintModes & ~VGbitfield{VG_FILL_PATH | VG_STROKE_PATH}) != 0) {
    return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  }
  if ((paintModes & VG_FILL_PATH) != 0) {
    ctx->fill_paint = paint;
    const VGfloat* rgba = object != nullptr ? object->paint.rgba : kOpaqueBlack;
    for (int k = 0; k < 4; ++k) ctx->fill_rgba[k] = rgba[k];
    ctx->fill_colour = vgi::premultiply(ctx->fill_rgba);
  }
  if ((paintModes & VG_STROKE_PATH) != 0) ctx->stroke_paint = paint;
}

void vgSetParameteri(VGHandle object, VGint paramType, VGint value) {
  if (vgi::current() == nullptr) return;
  if (vgi::lookup(object, Kind::kPaint) == nullptr) {
    // Path parameters exist but are all read-only; anything else is no object of ours.
    return vgi::set_error(vgi::lookup(object, Kind::kPath) != nullptr ? VG_ILLEGAL_ARGUMENT_ERROR
                                                                      : VG_BAD_HANDLE_ERROR);
  }
  if (paramType != VG_PAINT_TYPE || value != VG_PAINT_TYPE_COLOR) {
    vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  }
}

void vgSetParameterfv(VGHandle object, VGint paramType, VGint count, const VGfloat* values) {
  vgi::Context* ctx = vgi::current();
  if (ctx == nullptr) return;
  vgi::Object* target = vgi::lookup(object, Kind::kPaint);
  if (target == nullptr) {
    return vgi::set_error(vgi::lookup(object, Kind::kPath) != nullptr ? VG_ILLEGAL_ARGUMENT_ERROR
                                                                      : VG_BAD_HANDLE_ERROR);
  }
  if (paramType != VG_PAINT_COLOR || count != 4 || values == nullptr) {
    return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  }
  for (int k = 0; k < 4; ++k) {
    const VGfloat v = values[k];
    target->paint.rgba[k] = !(v > 0.0f) ? 0.0f : (v < 1.0f ? v : 1.0f);  // NaN as 0
  }
  if (ctx->fill_paint == object) {
    for (int k = 0; k < 4; ++k) ctx->fill_rgba[k] = target->paint.rgba[k];
    ctx->fill_colour = vgi::premultiply(ctx->fill_rgba);
  }
}
