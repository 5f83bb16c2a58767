// The Wayland output's own details beyond display.h: an open that hands its reason for
// failing back to the caller instead of printing it, and the bounds on waiting for the
// compositor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/display.h"

// Wayland output: a click-through overlay surface on the layer-shell's overlay layer of the
// compositor WAYLAND_DISPLAY names.
const DisplayOutput* display_wayland();

// Like display_wayland()->open, but on failure writes the one-line cause (no line feed)
// into `reason` instead of standard error, so that a caller falling back to another output
// can say so in the same line.
bool wayland_open_with_reason(int32_t* width, int32_t* height, char* reason, size_t reason_size);

// The longest open waits for the compositor's answers (globals, the first configure): a
// compositor that has not answered by then counts as absent.
constexpr int kWaylandOpenWaitMs = 3000;
// The longest present waits for the previous frame's callback and a buffer the compositor
// has released. A compositor that does not answer in time (hung, or not showing the
// surface) makes present go on without it: the frame goes to a free buffer if there is one
// and is dropped otherwise, its damage kept for the next. So a stalled compositor slows
// frames to about 1000 / kWaylandFrameWaitMs a second, and a command on standard input
// waits at most this long behind a frame.
constexpr int kWaylandFrameWaitMs = 250;
// Buffers per open: one on screen, one the compositor may still be reading, one to draw.
constexpr int kWaylandBuffers = 3;
// The size an open reports when the compositor has no output at all (every monitor off):
// frames are drawn at it and shown nowhere until an output appears, whose own size then
// comes as a Resize (or a Repaint when it is this one).
constexpr int32_t kWaylandWidthWithoutOutput = 1920;
constexpr int32_t kWaylandHeightWithoutOutput = 1080;
