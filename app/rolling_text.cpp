// The ticker overlay: the translucent band and, clipped to it, the text at the position
// the ticker motion hands over.
#include <cstdint>

#include "app/layout.h"
#include "app/overlays.h"
#include "drawkit/drawkit.h"

void showRollingText(int32_t ticker_x, int32_t ticker_y, int32_t band_width, int32_t ticker_size,
                     int32_t scroll_position, const char* ticker_text) {
  const int64_t th = truncate_i32(TextHeight(SansTypeface, ticker_size));
  const int64_t td = truncate_i32(TextDepth(SansTypeface, ticker_size));
  // The band's height depends on the point size alone, never on the text.
  const int32_t band_height = saturate_i32(th + td + 40);

  Fill(0, 0, 0, 0.7f);
  Rect(static_cast<VGfloat>(ticker_x), static_cast<VGfloat>(ticker_y),
       static_cast<VGfloat>(band_width), static_cast<VGfloat>(band_height));

  // Only the text is clipped; the clip must be off again before we return, since the
  // later overlays and the next frame's clear would otherwise be cut to the band.
  ClipRect(ticker_x, ticker_y, band_width, band_height);
  Fill(255, 255, 255, 1.0f);
  const int32_t text_x = saturate_i32(int64_t{scroll_position} + 20);  // left end
  const int32_t text_y = saturate_i32(int64_t{ticker_y} + td + 20);    // baseline
  Text(ticker_text, static_cast<VGfloat>(text_x), static_cast<VGfloat>(text_y), SansTypeface,
       ticker_size);
  ClipEnd();
}
