// A drawing kit for tests that draws nothing: each kit call is recorded with its
// arguments, so that the overlays' layout can be checked exactly instead of from pixels.
// Text measuring stays real (lb_text_metrics).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class KitOp { Start, BackgroundRGB, End, Fill, Rect, Roundrect, ClipRect, ClipEnd, Text, TextMid, TextEnd };

struct KitCall {
  KitOp op;
  // Numbers in the order the call takes them: Fill r, g, b, alpha; Rect x, y, w, h;
  // Roundrect x, y, w, h, arc w, arc h; ClipRect x, y, w, h; Text* x, y; Start w, h.
  double args[6];
  int32_t arg_count;
  char text[96];  // the text drawn (cut to fit), for Text, TextMid, TextEnd
  const void* typeface;
  int32_t point_size;
};

constexpr int32_t kMaxRecordedCalls = 256;

// Forgets what was recorded and binds the typefaces' metrics (idempotent).
void kit_reset();
int32_t kit_call_count();
const KitCall& kit_call(int32_t index);
// Calls beyond kMaxRecordedCalls are counted but not kept.
bool kit_overflowed();
// One line per call, e.g. "Roundrect(0, 381, 258, 99, 10, 10)", for failure messages and
// sequence comparisons.
std::string kit_call_string(int32_t index);
std::string kit_calls_string();
// The calls recorded, one kit_call_string each.
std::vector<std::string> kit_call_strings();
