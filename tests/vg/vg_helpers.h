// Small helpers the VG tests share: a context for the length of a test, pixel access in
// user coordinates (y up), and float paths from command and coordinate lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "vg/vg.h"

struct ScopedContext {
  ScopedContext(VGint width, VGint height) { ok = vg_context_create(width, height); }
  ~ScopedContext() { vg_context_destroy(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  bool ok;
};

// Pixel at column x and user row y (row 0 is the bottom one).
inline uint32_t pixel_at(int32_t x, int32_t y) {
  return vg_surface_pixels()[static_cast<size_t>(vg_surface_height() - 1 - y) * vg_surface_width() + x];
}

inline VGPath float_path(std::initializer_list<VGubyte> commands, std::initializer_list<VGfloat> coords) {
  const VGPath path = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1.0f, 0.0f, 0, 0,
                                   VG_PATH_CAPABILITY_ALL);
  const std::vector<VGubyte> c(commands);
  const std::vector<VGfloat> d(coords.size() ? coords : std::initializer_list<VGfloat>{0.0f});
  vgAppendPathData(path, static_cast<VGint>(c.size()), c.data(), d.data());
  return path;
}

// A new paint of this colour bound for filling; the context releases it at the end.
inline VGPaint fill_with(VGfloat r, VGfloat g, VGfloat b, VGfloat a) {
  const VGPaint paint = vgCreatePaint();
  const VGfloat rgba[4] = {r, g, b, a};
  vgSetParameterfv(paint, VG_PAINT_COLOR, 4, rgba);
  vgSetPaint(paint, VG_FILL_PATH);
  return paint;
}

// Counts the pixels of the surface that are not 0.
inline int64_t painted_pixels() {
  int64_t n = 0;
  const int64_t total = int64_t{vg_surface_width()} * vg_surface_height();
  for (int64_t i = 0; i < total; ++i) n += vg_surface_pixels()[i] != 0 ? 1 : 0;
  return n;
}
