// For the benchmarks that race Cairo: a glyph of the built-in Sans typeface as a Cairo
// path, from the same tables our typeface is loaded from, so both draw the same outline.
#pragma once

#include <cairo.h>

#include <cstdint>

#include "drawkit/fonts/dejavu.h"
#include "vg/vg.h"

// The outline in stored units, y up; quadratics raised to cubics exactly. `cr` is any
// context: its current path is replaced.
inline cairo_path_t* cairo_sans_glyph_path(cairo_t* cr, int32_t glyph) {
  cairo_new_path(cr);
  const uint8_t* ops = DejaVuSans_glyphInstructions + DejaVuSans_glyphInstructionIndices[glyph];
  const int32_t* pt = DejaVuSans_glyphPoints + 2 * DejaVuSans_glyphPointIndices[glyph];
  double cx = 0, cy = 0;
  for (int32_t i = 0; i < DejaVuSans_glyphInstructionCounts[glyph]; ++i) {
    switch (ops[i]) {
      case VG_MOVE_TO_ABS:
        cx = pt[0], cy = pt[1];
        cairo_move_to(cr, cx, cy);
        pt += 2;
        break;
      case VG_LINE_TO_ABS:
        cx = pt[0], cy = pt[1];
        cairo_line_to(cr, cx, cy);
        pt += 2;
        break;
      case VG_QUAD_TO_ABS: {
        const double qx = pt[0], qy = pt[1], ex = pt[2], ey = pt[3];
        cairo_curve_to(cr, cx + 2.0 / 3 * (qx - cx), cy + 2.0 / 3 * (qy - cy),
                       ex + 2.0 / 3 * (qx - ex), ey + 2.0 / 3 * (qy - ey), ex, ey);
        cx = ex, cy = ey;
        pt += 4;
        break;
      }
      default:  // VG_CLOSE_PATH, the only other command in the tables
        cairo_close_path(cr);
        break;
    }
  }
  cairo_path_t* path = cairo_copy_path(cr);
  cairo_new_path(cr);
  return path;
}
