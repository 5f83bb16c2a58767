// Inside drawkit: what the surface operations keep for the shapes while a surface is open.
#pragma once

#include "vg/vg.h"

// The one path Rect and Roundrect refill on every call (created when the surface opens,
// destroyed when it closes), and the paint Fill sets. VG_INVALID_HANDLE while closed.
extern VGPath drawkit_shape_path;
extern VGPaint drawkit_fill_paint;
