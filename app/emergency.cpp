// The emergency message overlay: one line of white text on a rounded translucent box at
// one of nine places on the surface.
#include <cstdint>

#include "app/layout.h"
#include "app/overlays.h"
#include "drawkit/drawkit.h"

namespace {

constexpr int32_t kPointSize = 35;

// v / 2 truncated toward zero, also for negative v (C++ division already truncates).
int64_t half(int64_t v) { return v / 2; }

}  // namespace

void showEmergencyMessage(int32_t screen_width, int32_t screen_height, int32_t emergency_halign,
                          int32_t emergency_valign, const char* emergency_text) {
  const int64_t W = screen_width;
  const int64_t H = screen_height;
  // The 20 joins the float width before truncation, so the box keeps 39 to 40 pixels
  // beyond the text whatever fraction truncation drops.
  const int64_t tw = truncate_i32(TextWidth(emergency_text, SansTypeface, kPointSize) + 20.0f);
  const int64_t th = truncate_i32(TextHeight(SansTypeface, kPointSize));
  const int64_t td = truncate_i32(TextDepth(SansTypeface, kPointSize));
  const int64_t box_width = tw + 40;
  const int64_t box_height = th + td + 40;

  // 0 top, 2 bottom, anything else middle. In the middle the top of the typeface height
  // sits on the centre line, so the box hangs mostly below it.
  int64_t box_bottom;
  int64_t baseline;
  if (emergency_valign == 0) {
    box_bottom = H - th - td - 40;
    baseline = H - th - 20;
  } else if (emergency_valign == 2) {
    box_bottom = 0;
    baseline = td + 20;
  } else {
    box_bottom = half(H) - th - td - 20;
    baseline = half(H) - th;
  }

  // 2 right, 0 left, anything else centre.
  int64_t box_left;
  int64_t anchor_x;
  if (emergency_halign == 2) {
    box_left = W - tw - 40;
    anchor_x = W - 20;
  } else if (emergency_halign == 0) {
    box_left = 0;
    anchor_x = 20;
  } else {
    box_left = half(W - tw) - 20;
    anchor_x = half(W);
  }

  Fill(51, 51, 51, 0.9f);
  Roundrect(px(box_left), px(box_bottom), px(box_width), px(box_height), 10, 10);
  Fill(255, 255, 255, 1.0f);
  if (emergency_halign == 2) {
    TextEnd(emergency_text, px(anchor_x), px(baseline), SansTypeface, kPointSize);
  } else if (emergency_halign == 0) {
    Text(emergency_text, px(anchor_x), px(baseline), SansTypeface, kPointSize);
  } else {
    TextMid(emergency_text, px(anchor_x), px(baseline), SansTypeface, kPointSize);
  }
}
