// The X11 output's own details beyond display.h: an open that hands its reason for failing
// back to the caller instead of printing it, and the preview's checkerboard.
#pragma once

#include <cstddef>
#include <cstdint>

// Like display_x11()->open, but on failure writes the one-line cause (no line feed) into
// `reason` instead of standard error, so that a caller falling back to another output can
// say so in the same line.
bool x11_open_with_reason(int32_t* width, int32_t* height, char* reason, size_t reason_size);

// Without a compositing manager the frame is shown composited over this checkerboard:
// squares of kPreviewCheckerSize pixels, the square at the window's top-left corner in the
// first grey, 8-bit grey levels, opaque.
constexpr int32_t kPreviewCheckerSize = 16;
constexpr uint32_t kPreviewCheckerGrey0 = 0x3c;
constexpr uint32_t kPreviewCheckerGrey1 = 0x5a;

// The checkerboard's grey at window pixel (x, y), x to the right and y down from the
// top-left corner.
constexpr uint32_t preview_checker_grey(int32_t x, int32_t y) {
  return ((x / kPreviewCheckerSize + y / kPreviewCheckerSize) & 1) == 0 ? kPreviewCheckerGrey0
                                                                         : kPreviewCheckerGrey1;
}
