// Inside drawkit: the record of each frame's drawing calls, from which End works out what
// changed since the previous frame, redraws only that, and tells the output where.
#pragma once

#include <cstdint>

#include "display/display.h"
#include "drawkit/drawkit.h"

// Drawing as the calls come (no frame open, or a frame that outgrew the record). These
// are the kit's drawing bodies; the record replays through them.
void draw_rect_now(VGfloat x, VGfloat y, VGfloat width, VGfloat height);
void draw_roundrect_now(VGfloat x, VGfloat y, VGfloat width, VGfloat height, VGfloat arc_width,
                        VGfloat arc_height);
void draw_text_now(const char* text, VGfloat x, VGfloat y, const Typeface& typeface,
                   int32_t point_size);

// Whether drawkit_force_full_redraw is on: the reference then also draws every glyph of a
// text, none passed over as outside the clip.
bool frame_record_forced_full();
// The surface opened (width x height) or closed: forget the previous frame.
void frame_record_open(int32_t width, int32_t height);
void frame_record_close();
// Start: a frame begins (a frame left open without End is drawn out first).
void frame_record_start();
// What the kit's calls keep for the ops after them: the fill colour and the clip.
void frame_record_fill(const VGfloat rgba[4]);
void frame_record_clip(bool on, VGint x, VGint y, VGint width, VGint height);
// Each returns true when it took the call into the record, false when the caller must
// draw it now (no frame is open, or the record is full and the frame draws directly).
bool frame_record_clear(const VGfloat rgba[4]);
bool frame_record_rect(VGfloat x, VGfloat y, VGfloat width, VGfloat height);
bool frame_record_roundrect(VGfloat x, VGfloat y, VGfloat width, VGfloat height,
                            VGfloat arc_width, VGfloat arc_height);
bool frame_record_text(const char* text, VGfloat x, VGfloat y, const Typeface& typeface,
                       int32_t point_size);
// End: draws what changed and fills damage (y down, as outputs take it). Returns the
// number of rectangles, 0 when nothing changed (nothing to present).
int32_t frame_record_end(DisplayRect damage[kDisplayMaxDamage]);

// Where a text's pens go, from its start, without its start: the number of glyphs and the
// lowest and highest exact sum of steps over the text (0 included). A text drawn from x has
// every pen within these sums of x, up to the rounding of one float addition a glyph.
struct TextSpan {
  int32_t glyphs;
  double lo, hi;
};
TextSpan frame_record_text_span(const char* text, const Typeface& typeface, int32_t point_size);

// Device box of a text, in surface pixels with y up, half-open, not limited to the
// surface: every pixel the text's glyphs can touch lies inside. From its span, so that a
// text that only moved needs no walk over its characters. Exposed for tests.
struct DeviceBox {
  int64_t x0, y0, x1, y1;
};
DeviceBox frame_record_text_box(const char* text, const TextSpan& span, VGfloat x, VGfloat y,
                                const Typeface& typeface, int32_t point_size,
                                const VGfloat matrix[9]);
