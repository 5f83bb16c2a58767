// Paths: creation, appending segment data in any of the four datatypes (value * scale +
// bias gives user units), clearing and destroying. Data is normalised at append time so
// that drawing only ever sees absolute MOVE, LINE, QUAD, CUBIC and CLOSE.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "vg/internal.h"

namespace vgi {
namespace {

// Coordinates each command takes; -1 for a command this subset does not accept (the arcs
// and anything past the last defined command).
int32_t coords_of(VGubyte command) {
  switch (command >> 1) {
    case VG_CLOSE_PATH >> 1: return 0;
    case VG_MOVE_TO >> 1: return 2;
    case VG_LINE_TO >> 1: return 2;
    case VG_HLINE_TO >> 1: return 1;
    case VG_VLINE_TO >> 1: return 1;
    case VG_QUAD_TO >> 1: return 4;
    case VG_CUBIC_TO >> 1: return 6;
    case VG_SQUAD_TO >> 1: return 2;
    case VG_SCUBIC_TO >> 1: return 4;
    default: return -1;
  }
}

// Outline points a command adds, given whether a subpath is open (a drawing command with
// none open starts one at the pen, which costs one more point).
int32_t points_of(VGubyte command, bool* subpath_open) {
  const int32_t segment = command >> 1;
  if (segment == (VG_CLOSE_PATH >> 1)) {
    *subpath_open = false;
    return 0;
  }
  if (segment == (VG_MOVE_TO >> 1)) {
    *subpath_open = true;
    return 1;
  }
  const int32_t implicit_move = *subpath_open ? 0 : 1;
  *subpath_open = true;
  switch (segment) {
    case VG_QUAD_TO >> 1:
    case VG_SQUAD_TO >> 1: return implicit_move + 2;
    case VG_CUBIC_TO >> 1:
    case VG_SCUBIC_TO >> 1: return implicit_move + 3;
    default: return implicit_move + 1;
  }
}

int32_t datatype_size(VGPathDatatype datatype) {
  switch (datatype) {
    case VG_PATH_DATATYPE_S_8: return 1;
    case VG_PATH_DATATYPE_S_16: return 2;
    case VG_PATH_DATATYPE_S_32: return 4;
    case VG_PATH_DATATYPE_F: return 4;
  }
  return 0;
}

// Reads coordinate i of the caller's data as user units. memcpy keeps the read free of
// aliasing questions; the pointer was checked for alignment.
VGfloat read_coord(const PathData& path, const void* data, int32_t i) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  double value = 0.0;
  switch (path.datatype) {
    case VG_PATH_DATATYPE_S_8: {
      int8_t v;
      std::memcpy(&v, bytes + i, 1);
      value = v;
      break;
    }
    case VG_PATH_DATATYPE_S_16: {
      int16_t v;
      std::memcpy(&v, bytes + 2 * i, 2);
      value = v;
      break;
    }
    case VG_PATH_DATATYPE_S_32: {
      int32_t v;
      std::memcpy(&v, bytes + 4 * static_cast<int64_t>(i), 4);
      value = v;
      break;
    }
    case VG_PATH_DATATYPE_F: {
      float v;
      std::memcpy(&v, bytes + 4 * static_cast<int64_t>(i), 4);
      value = v;
      break;
    }
  }
  return static_cast<VGfloat>(value * path.scale + path.bias);
}

// Stored coordinates are always finite (NaN as 0, infinities as the largest float), so
// that the matrix products at draw time never meet 0 * infinity.
VGfloat finite_coord(VGfloat v) {
  if (v != v) return 0.0f;
  return std::fmax(-FLT_MAX, std::fmin(v, FLT_MAX));
}

uint64_t g_revision = 0;  // shared by all paths

bool grid_value(VGfloat v) {
  const double scaled = double{v} * 65536.0;
  return std::fabs(v) <= 16.0f && scaled == std::floor(scaled);
}

void push_point(PathData& path, VGfloat x, VGfloat y) {
  path.coords.push_back(x);
  path.coords.push_back(y);
  path.on_grid = path.on_grid && grid_value(x) && grid_value(y);
  path.revision = ++g_revision;
}

void ensure_subpath(PathData& path) {
  if (path.subpath_open) return;
  path.segments.push_back(Seg::kMove);
  push_point(path, path.pen_x, path.pen_y);
  path.start_x = path.pen_x;
  path.start_y = path.pen_y;
  path.subpath_open = true;
}

// Appends one command whose coordinates a[] are in user units (relative ones not yet
// added to the pen).
void append_command(PathData& path, VGubyte command, const VGfloat* given) {
  const int32_t segment = command >> 1;
  VGfloat a[6] = {};
  for (int32_t k = 0; k < coords_of(command); ++k) a[k] = finite_coord(given[k]);
  const bool relative = (command & 1) != 0;
  const VGfloat ox = relative ? path.pen_x : 0.0f;
  const VGfloat oy = relative ? path.pen_y : 0.0f;
  bool quad = false;
  bool cubic = false;
  switch (segment) {
    case VG_CLOSE_PATH >> 1:
      if (path.subpath_open) path.segments.push_back(Seg::kClose);
      path.subpath_open = false;
      path.pen_x = path.ctrl_x = path.start_x;
      path.pen_y = path.ctrl_y = path.start_y;
      break;
    case VG_MOVE_TO >> 1:
      path.segments.push_back(Seg::kMove);
      path.pen_x = path.ctrl_x = path.start_x = a[0] + ox;
      path.pen_y = path.ctrl_y = path.start_y = a[1] + oy;
      push_point(path, path.pen_x, path.pen_y);
      path.subpath_open = true;
      break;
    case VG_LINE_TO >> 1:
    case VG_HLINE_TO >> 1:
    case VG_VLINE_TO >> 1: {
      ensure_subpath(path);
      VGfloat x = path.pen_x;
      VGfloat y = path.pen_y;
      if (segment == (VG_LINE_TO >> 1)) {
        x = a[0] + ox;
        y = a[1] + oy;
      } else if (segment == (VG_HLINE_TO >> 1)) {
        x = a[0] + ox;
      } else {
        y = a[0] + oy;
      }
      path.segments.push_back(Seg::kLine);
      push_point(path, x, y);
      path.pen_x = path.ctrl_x = x;
      path.pen_y = path.ctrl_y = y;
      break;
    }
    case VG_QUAD_TO >> 1:
    case VG_SQUAD_TO >> 1: {
      ensure_subpath(path);
      VGfloat cx, cy, x, y;
      if (segment == (VG_QUAD_TO >> 1)) {
        cx = a[0] + ox;
        cy = a[1] + oy;
        x = a[2] + ox;
        y = a[3] + oy;
      } else {
        // The control point mirrors the previous quadratic's; after any other segment
        // ctrl is the pen itself, so the mirror is the pen.
        cx = path.last_was_quad ? 2.0f * path.pen_x - path.ctrl_x : path.pen_x;
        cy = path.last_was_quad ? 2.0f * path.pen_y - path.ctrl_y : path.pen_y;
        x = a[0] + ox;
        y = a[1] + oy;
      }
      path.segments.push_back(Seg::kQuad);
      push_point(path, cx, cy);
      push_point(path, x, y);
      path.ctrl_x = cx;
      path.ctrl_y = cy;
      path.pen_x = x;
      path.pen_y = y;
      quad = true;
      break;
    }
    case VG_CUBIC_TO >> 1:
    case VG_SCUBIC_TO >> 1: {
      ensure_subpath(path);
      VGfloat c1x, c1y, c2x, c2y, x, y;
      if (segment == (VG_CUBIC_TO >> 1)) {
        c1x = a[0] + ox;
        c1y = a[1] + oy;
        c2x = a[2] + ox;
        c2y = a[3] + oy;
        x = a[4] + ox;
        y = a[5] + oy;
      } else {
        c1x = path.last_was_cubic ? 2.0f * path.pen_x - path.ctrl_x : path.pen_x;
        c1y = path.last_was_cubic ? 2.0f * path.pen_y - path.ctrl_y : path.pen_y;
        c2x = a[0] + ox;
        c2y = a[1] + oy;
        x = a[2] + ox;
        y = a[3] + oy;
      }
      path.segments.push_back(Seg::kCubic);
      push_point(path, c1x, c1y);
      push_point(path, c2x, c2y);
      push_point(path, x, y);
      path.ctrl_x = c2x;
      path.ctrl_y = c2y;
      path.pen_x = x;
      path.pen_y = y;
      cubic = true;
      break;
    }
    default: break;
  }
  path.last_was_quad = quad;
  path.last_was_cubic = cubic;
}

// Checks every command first: an append with an illegal command appends nothing.
// Returns the number of coordinates, or -1 for an illegal command; *points gets the
// outline points the data adds.
int32_t measure(const PathData& path, int32_t count, const VGubyte* commands, int32_t* points) {
  int64_t coords = 0;
  int64_t added = 0;
  bool open = path.subpath_open;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t n = coords_of(commands[i]);
    if (n < 0) return -1;
    coords += n;
    added += points_of(commands[i], &open);
  }
  *points = added > kMaxOutlinePoints ? kMaxOutlinePoints + 1 : static_cast<int32_t>(added);
  return coords > INT32_MAX ? -1 : static_cast<int32_t>(coords);
}

}  // namespace

void path_reset(PathData& path) {
  path.segments.clear();
  path.coords.clear();
  path.start_x = path.start_y = path.pen_x = path.pen_y = path.ctrl_x = path.ctrl_y = 0.0f;
  path.last_was_quad = path.last_was_cubic = false;
  path.subpath_open = false;
  path.outline_points = 0;
  path.on_grid = true;
  path.revision = ++g_revision;
}

bool path_append_user(PathData& path, int32_t count, const VGubyte* commands,
                      const VGfloat* user_coords) {
  int32_t points = 0;
  if (measure(path, count, commands, &points) < 0) return false;
  if (points > kMaxOutlinePoints - path.outline_points) return false;
  for (int32_t i = 0; i < count; ++i) {
    append_command(path, commands[i], user_coords);
    user_coords += coords_of(commands[i]);
  }
  path.outline_points += points;
  return true;
}

}  // namespace vgi

using vgi::Kind;
using vgi::append_command;
using vgi::coords_of;
using vgi::datatype_size;
using vgi::measure;
using vgi::read_coord;

VGPath vgCreatePath(VGint pathFormat, VGPathDatatype datatype, VGfloat scale, VGfloat bias,
                    VGint segmentCapacityHint, VGint coordCapacityHint, VGbitfield capabilities) {
  (void)segmentCapacityHint;
  (void)coordCapacityHint;
  if (vgi::current() == nullptr) return VG_INVALID_HANDLE;
  if (pathFormat != VG_PATH_FORMAT_STANDARD) {
    vgi::set_error(VG_UNSUPPORTED_PATH_FORMAT_ERROR);
    return VG_INVALID_HANDLE;
  }
  if (datatype < VG_PATH_DATATYPE_S_8 || datatype > VG_PATH_DATATYPE_F || scale == 0.0f ||
      !std::isfinite(scale) || !std::isfinite(bias)) {
    vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
    return VG_INVALID_HANDLE;
  }
  const VGPath handle = vgi::create_object(Kind::kPath);
  if (handle == VG_INVALID_HANDLE) {
    vgi::set_error(VG_OUT_OF_MEMORY_ERROR);
    return VG_INVALID_HANDLE;
  }
  vgi::PathData& path = vgi::lookup(handle, Kind::kPath)->path;
  path.datatype = datatype;
  path.scale = scale;
  path.bias = bias;
  path.capabilities = capabilities & VG_PATH_CAPABILITY_ALL;
  vgi::path_reset(path);
  return handle;
}

void vgClearPath(VGPath handle, VGbitfield capabilities) {
  vgi::Object* object = vgi::lookup(handle, Kind::kPath);
  if (object == nullptr) {
    vgi::set_error(VG_BAD_HANDLE_ERROR);
    return;
  }
  object->path.capabilities = capabilities & VG_PATH_CAPABILITY_ALL;
  vgi::path_reset(object->path);
}

void vgAppendPathData(VGPath dstPath, VGint numSegments, const VGubyte* pathSegments,
                      const void* pathData) {
  vgi::Object* object = vgi::lookup(dstPath, Kind::kPath);
  if (object == nullptr) {
    vgi::set_error(VG_BAD_HANDLE_ERROR);
    return;
  }
  vgi::PathData& path = object->path;
  if ((path.capabilities & VG_PATH_CAPABILITY_APPEND_TO) == 0) {
    vgi::set_error(VG_PATH_CAPABILITY_ERROR);
    return;
  }
  const auto size = static_cast<uintptr_t>(datatype_size(path.datatype));
  if (numSegments <= 0 || pathSegments == nullptr || pathData == nullptr ||
      reinterpret_cast<uintptr_t>(pathData) % size != 0) {
    vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
    return;
  }
  int32_t points = 0;
  const int32_t coords = measure(path, numSegments, pathSegments, &points);
  if (coords < 0) {
    vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
    return;
  }
  if (points > vgi::kMaxOutlinePoints - path.outline_points) {
    vgi::set_error(VG_OUT_OF_MEMORY_ERROR);
    return;
  }
  int32_t next = 0;
  for (int32_t i = 0; i < numSegments; ++i) {
    VGfloat user[6];
    const int32_t n = coords_of(pathSegments[i]);
    for (int32_t k = 0; k < n; ++k) user[k] = read_coord(path, pathData, next + k);
    next += n;
    append_command(path, pathSegments[i], user);
  }
  path.outline_points += points;
}

void vgDestroyPath(VGPath path) {
  if (vgi::lookup(path, Kind::kPath) == nullptr) {
    vgi::set_error(VG_BAD_HANDLE_ERROR);
    return;
  }
  vgi::destroy_object(path);
}

VGint vg_live_path_count() {
  return vgi::current() == nullptr ? 0 : vgi::live_count(Kind::kPath);
}
