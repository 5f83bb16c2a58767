// drawkit's shapes and clipping: the fill colour, rectangles and rounded rectangles through
// one reused path, and the one scissor rectangle.
#include <cmath>

#include "drawkit/drawkit.h"
#include "drawkit/frame_record.h"
#include "drawkit/surface.h"

namespace {

// A rectangle with no area, or with a coordinate that is not a number, draws nothing and
// raises no error. (VGU would reject a negative size with an error, and an error pending
// at End ends the process: a command with a negative ticker band must not do that.)
bool drawable(VGfloat x, VGfloat y, VGfloat width, VGfloat height) {
  return width > 0.0f && height > 0.0f && std::isfinite(x) && std::isfinite(y) &&
         std::isfinite(width) && std::isfinite(height);
}

}  // namespace

void Fill(int32_t r, int32_t g, int32_t b, VGfloat alpha) {
  const VGfloat rgba[4] = {static_cast<VGfloat>(r) / 255.0f, static_cast<VGfloat>(g) / 255.0f,
                           static_cast<VGfloat>(b) / 255.0f, alpha};
  vgSetParameteri(drawkit_fill_paint, VG_PAINT_TYPE, VG_PAINT_TYPE_COLOR);
  vgSetParameterfv(drawkit_fill_paint, VG_PAINT_COLOR, 4, rgba);
  vgSetPaint(drawkit_fill_paint, VG_FILL_PATH);
  frame_record_fill(rgba);
}

// Inside a frame the shapes go into the frame record and are drawn at End.
void Rect(VGfloat x, VGfloat y, VGfloat width, VGfloat height) {
  if (!frame_record_rect(x, y, width, height)) draw_rect_now(x, y, width, height);
}

void Roundrect(VGfloat x, VGfloat y, VGfloat width, VGfloat height, VGfloat arc_width,
               VGfloat arc_height) {
  if (!frame_record_roundrect(x, y, width, height, arc_width, arc_height)) {
    draw_roundrect_now(x, y, width, height, arc_width, arc_height);
  }
}

void draw_rect_now(VGfloat x, VGfloat y, VGfloat width, VGfloat height) {
  if (!drawable(x, y, width, height)) return;
  vgClearPath(drawkit_shape_path, VG_PATH_CAPABILITY_APPEND_TO);
  if (vguRect(drawkit_shape_path, x, y, width, height) != VGU_NO_ERROR) return;
  vgDrawPath(drawkit_shape_path, VG_FILL_PATH);
}

void draw_roundrect_now(VGfloat x, VGfloat y, VGfloat width, VGfloat height, VGfloat arc_width,
                        VGfloat arc_height) {
  if (!drawable(x, y, width, height) || !std::isfinite(arc_width) || !std::isfinite(arc_height)) {
    return;
  }
  vgClearPath(drawkit_shape_path, VG_PATH_CAPABILITY_APPEND_TO);
  if (vguRoundRect(drawkit_shape_path, x, y, width, height, arc_width, arc_height) != VGU_NO_ERROR) {
    return;
  }
  vgDrawPath(drawkit_shape_path, VG_FILL_PATH);
}

void ClipRect(VGint x, VGint y, VGint width, VGint height) {
  const VGint rect[4] = {x, y, width, height};
  vgSetiv(VG_SCISSOR_RECTS, 4, rect);
  vgSeti(VG_SCISSORING, VG_TRUE);
  frame_record_clip(true, x, y, width, height);
}

void ClipEnd() {
  vgSeti(VG_SCISSORING, VG_FALSE);
  frame_record_clip(false, 0, 0, 0, 0);
}
