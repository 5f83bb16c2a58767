// VGU rectangles and rounded rectangles, appended to a path in user units. The corner
// ellipse quarters are cubic curves with the usual 4/3 (sqrt 2 - 1) control distance
// (radial error about 0.03 % of the radius).
#include <cmath>

#include "vg/internal.h"

namespace {

constexpr VGfloat kKappa = 0.5522847498f;

bool finite_all(VGfloat a, VGfloat b, VGfloat c, VGfloat d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// The checks OpenVG's VGU makes, in its order: the handle, the arguments, the capability.
VGUErrorCode check(VGPath handle, VGfloat width, VGfloat height, vgi::PathData** path) {
  vgi::Object* object = vgi::lookup(handle, vgi::Kind::kPath);
  if (object == nullptr) return VGU_BAD_HANDLE_ERROR;
  if (!(width > 0.0f) || !(height > 0.0f)) return VGU_ILLEGAL_ARGUMENT_ERROR;
  if ((object->path.capabilities & VG_PATH_CAPABILITY_APPEND_TO) == 0) {
    return VGU_PATH_CAPABILITY_ERROR;
  }
  *path = &object->path;
  return VGU_NO_ERROR;
}

}  // namespace

VGUErrorCode vguRect(VGPath handle, VGfloat x, VGfloat y, VGfloat width, VGfloat height) {
  vgi::PathData* path = nullptr;
  const VGUErrorCode error = check(handle, width, height, &path);
  if (error != VGU_NO_ERROR) return error;
  if (!finite_all(x, y, width, height)) return VGU_ILLEGAL_ARGUMENT_ERROR;
  static const VGubyte kCommands[5] = {VG_MOVE_TO_ABS, VG_HLINE_TO_REL, VG_VLINE_TO_REL,
                                       VG_HLINE_TO_REL, VG_CLOSE_PATH};
  const VGfloat coords[5] = {x, y, width, height, -width};
  if (!vgi::path_append_user(*path, 5, kCommands, coords)) return VGU_OUT_OF_MEMORY_ERROR;
  return VGU_NO_ERROR;
}

VGUErrorCode vguRoundRect(VGPath handle, VGfloat x, VGfloat y, VGfloat width, VGfloat height,
                          VGfloat arcWidth, VGfloat arcHeight) {
  vgi::PathData* path = nullptr;
  const VGUErrorCode error = check(handle, width, height, &path);
  if (error != VGU_NO_ERROR) return error;
  if (!finite_all(x, y, width, height) || !finite_all(arcWidth, arcHeight, 0.0f, 0.0f)) {
    return VGU_ILLEGAL_ARGUMENT_ERROR;
  }
  // The corner ellipse is at most the rectangle itself; a negative size counts as 0.
  const VGfloat rx = 0.5f * std::fmin(std::fmax(arcWidth, 0.0f), width);
  const VGfloat ry = 0.5f * std::fmin(std::fmax(arcHeight, 0.0f), height);
  const VGfloat kx = kKappa * rx;
  const VGfloat ky = kKappa * ry;
  const VGfloat x1 = x + width;
  const VGfloat y1 = y + height;
  // Counter-clockwise from the bottom edge, each corner a quarter ellipse.
  static const VGubyte kCommands[10] = {VG_MOVE_TO_ABS,  VG_LINE_TO_ABS,  VG_CUBIC_TO_ABS,
                                        VG_LINE_TO_ABS,  VG_CUBIC_TO_ABS, VG_LINE_TO_ABS,
                                        VG_CUBIC_TO_ABS, VG_LINE_TO_ABS,  VG_CUBIC_TO_ABS,
                                        VG_CLOSE_PATH};
  const VGfloat coords[] = {
      x + rx, y,                                                   // move
      x1 - rx, y,                                                  // bottom edge
      x1 - rx + kx, y, x1, y + ry - ky, x1, y + ry,                // bottom-right corner
      x1, y1 - ry,                                                 // right edge
      x1, y1 - ry + ky, x1 - rx + kx, y1, x1 - rx, y1,             // top-right corner
      x + rx, y1,                                                  // top edge
      x + rx - kx, y1, x, y1 - ry + ky, x, y1 - ry,                // top-left corner
      x, y + ry,                                                   // left edge
      x, y + ry - ky, x + rx - kx, y, x + rx, y,                   // bottom-left corner
  };
  if (!vgi::path_append_user(*path, 10, kCommands, coords)) return VGU_OUT_OF_MEMORY_ERROR;
  return VGU_NO_ERROR;
}
