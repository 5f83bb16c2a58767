// Our software OpenVG 1.1 subset: the calls, types and enumeration values that
// the drawing kit and the typeface code use, with the standard's names and values,
// plus a few lower-case calls of our own that stand in for EGL (binding a surface).
//
// Coordinates: user space as OpenVG defines it, origin at the surface's bottom-left,
// y up, pixel centres at half-integers. The surface holds premultiplied ARGB8888 in
// native 32-bit words (alpha in the top byte), rows stored top row first.
#pragma once

#include <cstdint>

using VGfloat = float;
using VGbyte = int8_t;
using VGubyte = uint8_t;
using VGshort = int16_t;
using VGint = int32_t;
using VGuint = uint32_t;
using VGbitfield = uint32_t;
using VGHandle = VGuint;
using VGPath = VGHandle;
using VGPaint = VGHandle;

enum VGboolean : VGint { VG_FALSE = 0, VG_TRUE = 1 };

constexpr VGHandle VG_INVALID_HANDLE = 0;

enum VGErrorCode : VGint {
  VG_NO_ERROR = 0,
  VG_BAD_HANDLE_ERROR = 0x1000,
  VG_ILLEGAL_ARGUMENT_ERROR = 0x1001,
  VG_OUT_OF_MEMORY_ERROR = 0x1002,
  VG_PATH_CAPABILITY_ERROR = 0x1003,
  VG_UNSUPPORTED_IMAGE_FORMAT_ERROR = 0x1004,
  VG_UNSUPPORTED_PATH_FORMAT_ERROR = 0x1005,
  VG_IMAGE_IN_USE_ERROR = 0x1006,
  VG_NO_CONTEXT_ERROR = 0x1007,
};

enum VGParamType : VGint {
  VG_MATRIX_MODE = 0x1100,
  VG_FILL_RULE = 0x1101,
  VG_IMAGE_QUALITY = 0x1102,
  VG_RENDERING_QUALITY = 0x1103,
  VG_BLEND_MODE = 0x1104,
  VG_IMAGE_MODE = 0x1105,
  VG_SCISSOR_RECTS = 0x1106,
  VG_STROKE_LINE_WIDTH = 0x1110,
  VG_STROKE_CAP_STYLE = 0x1111,
  VG_STROKE_JOIN_STYLE = 0x1112,
  VG_STROKE_MITER_LIMIT = 0x1113,
  VG_TILE_FILL_COLOR = 0x1120,
  VG_CLEAR_COLOR = 0x1121,
  VG_MASKING = 0x1130,
  VG_SCISSORING = 0x1131,
  VG_MAX_SCISSOR_RECTS = 0x1160,
};

enum VGMatrixMode : VGint {
  VG_MATRIX_PATH_USER_TO_SURFACE = 0x1400,
  VG_MATRIX_IMAGE_USER_TO_SURFACE = 0x1401,
  VG_MATRIX_FILL_PAINT_TO_USER = 0x1402,
  VG_MATRIX_STROKE_PAINT_TO_USER = 0x1403,
  VG_MATRIX_GLYPH_USER_TO_SURFACE = 0x1404,
};

enum VGFillRule : VGint { VG_EVEN_ODD = 0x1900, VG_NON_ZERO = 0x1901 };

enum VGPaintMode : VGbitfield { VG_STROKE_PATH = 1u << 0, VG_FILL_PATH = 1u << 1 };

enum VGBlendMode : VGint { VG_BLEND_SRC = 0x2000, VG_BLEND_SRC_OVER = 0x2001 };

constexpr VGint VG_PATH_FORMAT_STANDARD = 0;

enum VGPathDatatype : VGint {
  VG_PATH_DATATYPE_S_8 = 0,
  VG_PATH_DATATYPE_S_16 = 1,
  VG_PATH_DATATYPE_S_32 = 2,
  VG_PATH_DATATYPE_F = 3,
};

enum VGPathCapabilities : VGbitfield {
  VG_PATH_CAPABILITY_APPEND_FROM = 1u << 0,
  VG_PATH_CAPABILITY_APPEND_TO = 1u << 1,
  VG_PATH_CAPABILITY_MODIFY = 1u << 2,
  VG_PATH_CAPABILITY_TRANSFORM_FROM = 1u << 3,
  VG_PATH_CAPABILITY_TRANSFORM_TO = 1u << 4,
  VG_PATH_CAPABILITY_INTERPOLATE_FROM = 1u << 5,
  VG_PATH_CAPABILITY_INTERPOLATE_TO = 1u << 6,
  VG_PATH_CAPABILITY_PATH_LENGTH = 1u << 7,
  VG_PATH_CAPABILITY_POINT_ALONG_PATH = 1u << 8,
  VG_PATH_CAPABILITY_TANGENT_ALONG_PATH = 1u << 9,
  VG_PATH_CAPABILITY_PATH_BOUNDS = 1u << 10,
  VG_PATH_CAPABILITY_PATH_TRANSFORMED_BOUNDS = 1u << 11,
  VG_PATH_CAPABILITY_ALL = (1u << 12) - 1,
};

// Segment commands: the command shifted left by one, OR the absolute/relative bit.
enum VGPathAbsRel : VGubyte { VG_ABSOLUTE = 0, VG_RELATIVE = 1 };
enum VGPathSegment : VGubyte {
  VG_CLOSE_PATH = 0 << 1,
  VG_MOVE_TO = 1 << 1,
  VG_LINE_TO = 2 << 1,
  VG_HLINE_TO = 3 << 1,
  VG_VLINE_TO = 4 << 1,
  VG_QUAD_TO = 5 << 1,
  VG_CUBIC_TO = 6 << 1,
  VG_SQUAD_TO = 7 << 1,
  VG_SCUBIC_TO = 8 << 1,
  VG_SCCWARC_TO = 9 << 1,
  VG_SCWARC_TO = 10 << 1,
  VG_LCCWARC_TO = 11 << 1,
  VG_LCWARC_TO = 12 << 1,
};
enum VGPathCommand : VGubyte {
  VG_MOVE_TO_ABS = int{VG_MOVE_TO} | int{VG_ABSOLUTE},
  VG_MOVE_TO_REL = int{VG_MOVE_TO} | int{VG_RELATIVE},
  VG_LINE_TO_ABS = int{VG_LINE_TO} | int{VG_ABSOLUTE},
  VG_LINE_TO_REL = int{VG_LINE_TO} | int{VG_RELATIVE},
  VG_HLINE_TO_ABS = int{VG_HLINE_TO} | int{VG_ABSOLUTE},
  VG_HLINE_TO_REL = int{VG_HLINE_TO} | int{VG_RELATIVE},
  VG_VLINE_TO_ABS = int{VG_VLINE_TO} | int{VG_ABSOLUTE},
  VG_VLINE_TO_REL = int{VG_VLINE_TO} | int{VG_RELATIVE},
  VG_QUAD_TO_ABS = int{VG_QUAD_TO} | int{VG_ABSOLUTE},
  VG_QUAD_TO_REL = int{VG_QUAD_TO} | int{VG_RELATIVE},
  VG_CUBIC_TO_ABS = int{VG_CUBIC_TO} | int{VG_ABSOLUTE},
  VG_CUBIC_TO_REL = int{VG_CUBIC_TO} | int{VG_RELATIVE},
  VG_SQUAD_TO_ABS = int{VG_SQUAD_TO} | int{VG_ABSOLUTE},
  VG_SQUAD_TO_REL = int{VG_SQUAD_TO} | int{VG_RELATIVE},
  VG_SCUBIC_TO_ABS = int{VG_SCUBIC_TO} | int{VG_ABSOLUTE},
  VG_SCUBIC_TO_REL = int{VG_SCUBIC_TO} | int{VG_RELATIVE},
};
// This subset accepts every command above; the arc commands (VG_SCCWARC_TO to
// VG_LCWARC_TO) are refused with VG_ILLEGAL_ARGUMENT_ERROR and append nothing.
// Strokes are not drawn: vgDrawPath with VG_STROKE_PATH fills what VG_FILL_PATH asks
// and strokes nothing, whatever the width (the program strokes only with width 0).

enum VGPaintParamType : VGint {
  VG_PAINT_TYPE = 0x1A00,
  VG_PAINT_COLOR = 0x1A01,
};
enum VGPaintType : VGint { VG_PAINT_TYPE_COLOR = 0x1B00 };

// --- paths
VGPath vgCreatePath(VGint pathFormat, VGPathDatatype datatype, VGfloat scale, VGfloat bias,
                    VGint segmentCapacityHint, VGint coordCapacityHint, VGbitfield capabilities);
void vgAppendPathData(VGPath dstPath, VGint numSegments, const VGubyte* pathSegments,
                      const void* pathData);
void vgDestroyPath(VGPath path);
// Removes the path's segments and sets its capabilities anew (OpenVG 1.1's vgClearPath),
// so that one path can be refilled every frame without a create and destroy.
void vgClearPath(VGPath path, VGbitfield capabilities);
void vgDrawPath(VGPath path, VGbitfield paintModes);

// --- paint
VGPaint vgCreatePaint();
void vgDestroyPaint(VGPaint paint);
void vgSetPaint(VGPaint paint, VGbitfield paintModes);
void vgSetParameteri(VGHandle object, VGint paramType, VGint value);
void vgSetParameterfv(VGHandle object, VGint paramType, VGint count, const VGfloat* values);

// --- context state
void vgSeti(VGParamType type, VGint value);
void vgSetf(VGParamType type, VGfloat value);
void vgSetiv(VGParamType type, VGint count, const VGint* values);
void vgSetfv(VGParamType type, VGint count, const VGfloat* values);
VGint vgGeti(VGParamType type);
VGfloat vgGetf(VGParamType type);

// --- matrices (element order: sx, shy, w0, shx, sy, w1, tx, ty, w2, column by column)
void vgLoadIdentity();
void vgLoadMatrix(const VGfloat* m);
void vgGetMatrix(VGfloat* m);
void vgMultMatrix(const VGfloat* m);
void vgTranslate(VGfloat tx, VGfloat ty);
void vgScale(VGfloat sx, VGfloat sy);

// --- clearing and errors
void vgClear(VGint x, VGint y, VGint width, VGint height);
VGErrorCode vgGetError();

// --- VGU
enum VGUErrorCode : VGint {
  VGU_NO_ERROR = 0,
  VGU_BAD_HANDLE_ERROR = 0xF000,
  VGU_ILLEGAL_ARGUMENT_ERROR = 0xF001,
  VGU_OUT_OF_MEMORY_ERROR = 0xF002,
  VGU_PATH_CAPABILITY_ERROR = 0xF003,
};
VGUErrorCode vguRect(VGPath path, VGfloat x, VGfloat y, VGfloat width, VGfloat height);
VGUErrorCode vguRoundRect(VGPath path, VGfloat x, VGfloat y, VGfloat width, VGfloat height,
                          VGfloat arcWidth, VGfloat arcHeight);

// --- our own: the part EGL plays on a real platform.
// Creates the context and a cleared (transparent) surface of width x height pixels and makes
// it current. Returns false (and leaves no context) when the size is not in 1..16384 or the
// memory cannot be had. Calling it while a context is current destroys that one first.
bool vg_context_create(VGint width, VGint height);
// Releases the current context, its surface, paths and paints; harmless without one.
void vg_context_destroy();
// The current surface: premultiplied ARGB8888, top row first, width words per row.
// Null without a context.
const uint32_t* vg_surface_pixels();
VGint vg_surface_width();
VGint vg_surface_height();
// Where drawing can change pixels now, as rectangles (x0, y0, x1, y1: surface pixels, y up,
// half-open, non-empty): the surface, or while scissoring is on each non-empty scissor
// rectangle limited to it. Writes up to `max` of them and returns how many there are (0:
// nothing can be drawn; no context: 0).
VGint vg_drawable_rects(VGint (*rects)[4], VGint max);
// Paths currently alive in the current context (created and not yet destroyed).
VGint vg_live_path_count();
// The coverage cache (our own, for text that moves by whole pixels): while it is on,
// source-over fills of outlines up to 1024 pixels a side keep FreeType's coverage of each
// outline, and an outline drawn before, at a whole-pixel offset of it, is blended from the
// kept coverage. The pixels are exactly those of drawing it anew. Its memory is fixed per
// context (about 5 MiB at most); when that is used up, outlines not in it are drawn the
// usual way until the next reset. Off when a context is made.
void vg_coverage_cache_enable(VGboolean on);
// Forgets every entry (the texts drawn from now on are others).
void vg_coverage_cache_reset();
// While on, fills served from the cache are held back and done together when it is turned
// off (or before any drawing that does not come from the cache), row by row across the
// glyphs, each pixel with the same blends in the same order: a text's glyphs then touch
// each surface row once instead of once a glyph. Off when a context is made.
void vg_coverage_batch(VGboolean on);
struct VgCoverageCacheStats {
  uint64_t hits;      // fills blended from stored coverage
  uint64_t fast_hits;  // of those, found by path and matrix (no outline built)
  uint64_t misses;    // fills rasterized once and stored
  uint64_t uncached;  // fills drawn the usual way while the cache was on (too big, or full)
  int64_t bytes_used;
  int32_t entries;
};
// Counts since the context was made (hits, misses, uncached) and what is stored now.
VgCoverageCacheStats vg_coverage_cache_stats();
// Chooses the source-over kernel: the fastest this CPU has (portable false; the default),
// or the portable one whatever the CPU, so that tests can hold both to the same results.
// Returns the name of the kernel now in use ("neon" or "portable").
const char* vg_blend_kernel(bool portable);
// The coverage cache's blend of one run, as it blends a glyph's row, with the kernel
// vg_blend_kernel chose: n pixels (premultiplied ARGB) source-over the premultiplied colour
// through their coverage bytes. For tests that hold the kernels to one formula.
void vg_coverage_blend_row(uint32_t* pixels, const uint8_t* coverage, int32_t n, uint32_t colour);
// Human-readable name of an error code, e.g. "VG_BAD_HANDLE_ERROR".
const char* vg_error_name(VGErrorCode error);
