// drawkit: the drawing kit the overlays draw with. Surface operations (init, finish,
// Start, BackgroundRGB, End), shapes and clipping (Fill, Rect, Roundrect, ClipRect,
// ClipEnd), and the built-in typefaces with the UTF-8 text functions.
// Coordinates: surface pixels, origin bottom-left, y up; rectangles by their lower-left
// corner, width and height; text by a point on its baseline.
#pragma once

#include <poll.h>

#include <cstdint>

#include "vg/vg.h"

struct DisplayOutput;

// --- surface
// Opens the full-screen surface (transparent where nothing is drawn), loads the three
// typefaces and stores the surface size. A surface that cannot be opened ends the process.
void init(int32_t* width, int32_t* height);
// Releases the typefaces' glyph paths and the surface; harmless when nothing is open.
void finish();
// Begins a frame: identity matrix, opaque black fill and stroke paint, stroke width 0.
void Start(int32_t width, int32_t height);
// Clears the surface (within the scissor rectangle while clipping is on) to the colour.
void BackgroundRGB(int32_t r, int32_t g, int32_t b, VGfloat alpha);
// Presents the frame. A drawing error raised during the frame ends the process with a
// line on standard error naming the error.
void End();
// Frames draw only what changed since the previous frame (see frame_record.cpp); on,
// every frame is drawn whole, without the glyph cache and with every glyph of a text
// (none passed over as outside the clip), and presented whole: the reference that tests
// and tools compare the damage path with.
void drawkit_force_full_redraw(bool on);
// A frame that changed nothing presents nothing; on an output that does not pace itself
// (neither headless nor X11) End then waits for the next 1/60 s tick instead, so that a
// ticker that changes nothing still sleeps between frames. Off for tests and tools that
// drive an output of their own. On by default.
void drawkit_pace_idle_frames(bool on);
// Forces the output that the next init opens (null: choose by what the machine offers).
void drawkit_use_output(const DisplayOutput* output);

// --- following the display between frames (the program's one wait)
constexpr int32_t kDrawkitMaxWatches = 8;
// The descriptors the wait must watch for the open surface's output (its connection, the
// announcers of better outputs), at most `max`, as poll() takes them; 0 while closed.
int32_t drawkit_watches(pollfd* fds, int32_t max);
// The longest the wait may last for the output's sake, in milliseconds (-1: no limit).
int32_t drawkit_wait_millis();
// What the output's upkeep asks of the caller.
enum DrawkitChange : int32_t {
  kDrawkitUnchanged = 0,  // nothing, or nothing the kit does not handle itself
  kDrawkitReopen = 1,     // finish and init again: the size or the output changed
  kDrawkitResized = 2,    // the surface is open at a new size already (written out)
};
// Called after every wait: reads and handles what arrived for the open output. A repaint
// makes the next End present the whole frame; an output that has gone is replaced by
// headless at the same size (one line says so); a display that changed size is followed in
// place where the output can (the last frame stays shown until the next End; the new size
// goes to *width and *height), else the caller is asked to reopen. Unchanged while closed.
DrawkitChange drawkit_service(int32_t* width, int32_t* height);

// --- shapes and clipping
// Sets the fill paint for what is drawn next: 8-bit components, alpha 0 to 1.
void Fill(int32_t r, int32_t g, int32_t b, VGfloat alpha);
void Rect(VGfloat x, VGfloat y, VGfloat width, VGfloat height);
// Corner arcs given as the full width and height of the corner ellipse.
void Roundrect(VGfloat x, VGfloat y, VGfloat width, VGfloat height, VGfloat arc_width,
               VGfloat arc_height);
// Scissoring on with this one rectangle, in surface pixels.
void ClipRect(VGint x, VGint y, VGint width, VGint height);
void ClipEnd();

// --- typefaces
constexpr int32_t kGlyphSlots = 500;

struct Typeface {
  const int16_t* characterMap;   // 500 entries: glyph index, or -1
  const int32_t* glyphAdvances;  // stored units (1/65536 of the point size)
  int32_t glyphCount;
  int32_t descenderHeight;  // lowest y of the outlines, stored units (negative)
  int32_t fontHeight;       // highest y of the outlines, stored units
  VGPath glyphPaths[kGlyphSlots];
  // Where any glyph's outline can reach, from its points (control points included: the
  // outline stays inside their hull), in stored units: no glyph reaches further left of its
  // pen than inkLeft (<= 0), further right of its advance than inkRight (>= 0), below
  // inkBottom or above inkTop, and no point lies further than inkReach from the pen in x
  // (nor is any advance longer).
  // Set with the paths by loadfont and by typefaces_bind_metrics. inkKnown is false when
  // the tables hold a segment these bounds do not read or a negative advance (or the record
  // was never loaded): Text then draws every glyph.
  int32_t inkLeft, inkRight, inkBottom, inkTop, inkReach;
  bool inkKnown;
};

extern Typeface SansTypeface;
extern Typeface SerifTypeface;
extern Typeface MonoTypeface;

Typeface loadfont(const int32_t* glyphPoints, const int32_t* glyphPointIndices,
                  const uint8_t* glyphInstructions, const int32_t* glyphInstructionIndices,
                  const int32_t* glyphInstructionCounts, const int32_t* glyphAdvances,
                  const int16_t* characterMap, int32_t glyphCount);
void unloadfont(VGPath* glyphPaths, int32_t glyphCount);

// Sets the ink bounds of a typeface (inkLeft .. inkKnown) from its tables, the same ones
// loadfont reads; glyphCount and glyphAdvances must already be set.
void typeface_measure_ink(Typeface* typeface, const int32_t* glyphPoints,
                          const int32_t* glyphPointIndices, const uint8_t* glyphInstructions,
                          const int32_t* glyphInstructionIndices,
                          const int32_t* glyphInstructionCounts);

// Fills the three globals' tables and metrics without creating any path, so that text
// can be measured where no surface is open (tools and tests). init does all of this too.
void typefaces_bind_metrics();

// --- text (UTF-8, one line)
// Decodes one character at s into *code; returns the position after it, or null at the
// end of the text or at a byte that starts no one-, two- or three-byte sequence.
const char* next_utf8_char(const char* s, int32_t* code);
// The pen's step for one glyph of a loaded typeface: (advance * size) rounded to float, then
// scaled by 2^-16 (exact). Text adds it to the pen, TextWidth to the width, in text order.
inline float text_glyph_step(const Typeface& typeface, int32_t glyph, float size) {
  const float scaled = static_cast<float>(typeface.glyphAdvances[glyph]) * size;
  return scaled * 0x1p-16f;
}
// Where Text leaves the pen for a text started at `start` (TextWidth is this from 0); a
// record that was never loaded has no tables and leaves the pen where it started.
float text_pen_end(const char* text, float start, const Typeface& typeface, int32_t point_size);
void Text(const char* text, VGfloat x, VGfloat y, const Typeface& typeface, int32_t point_size);
void TextMid(const char* text, VGfloat x, VGfloat y, const Typeface& typeface, int32_t point_size);
void TextEnd(const char* text, VGfloat x, VGfloat y, const Typeface& typeface, int32_t point_size);
VGfloat TextWidth(const char* text, const Typeface& typeface, int32_t point_size);
VGfloat TextHeight(const Typeface& typeface, int32_t point_size);
VGfloat TextDepth(const Typeface& typeface, int32_t point_size);
