// The recording kit: defines the kit's drawing calls and records them (see recording_kit.h).
#include "tests/overlays/recording_kit.h"

#include <cstdio>
#include <cstring>

#include "drawkit/drawkit.h"

namespace {

// Turns drawing calls into entries of one global array, which tests read back raw or as text. A
// drawing call passes through record, the text calls by way of record_text, and fills the next
// slot; the string functions format the slots afterwards. Since array and counter are shared by
// the whole program, a test calls kit_reset before the drawing it wants to look at.
KitCall calls[kMaxRecordedCalls];
int32_t call_count = 0;

KitCall* record(KitOp op, std::initializer_list<double> args) {
  // The counter goes up even when the array is full, which is how kit_overflowed can tell that
  // calls were dropped.
  const int32_t index = call_count++;
  if (index >= kMaxRecordedCalls) return nullptr;
  KitCall* call = &calls[index];
  *call = KitCall{};
  call->op = op;
  // args has six places and no bounds check; Roundrect fills all six, so a call with more numbers
  // needs a larger array.
  for (double a : args) call->args[call->arg_count++] = a;
  return call;
}

void record_text(KitOp op, const char* text, VGfloat x, VGfloat y, const Typeface& typeface,
                 int32_t point_size) {
  KitCall* call = record(op, {x, y});
  if (call == nullptr) return;
  // Cuts the text to 95 characters plus the terminator.
  std::snprintf(call->text, sizeof call->text, "%s", text);
  call->typeface = &typeface;
  call->point_size = point_size;
}

const char* op_name(KitOp op) {
  switch (op) {
    case KitOp::Start: return "Start";
    case KitOp::BackgroundRGB: return "BackgroundRGB";
    case KitOp::End: return "End";
    case KitOp::Fill: return "Fill";
    case KitOp::Rect: return "Rect";
    case KitOp::Roundrect: return "Roundrect";
    case KitOp::ClipRect: return "ClipRect";
    case KitOp::ClipEnd: return "ClipEnd";
    case KitOp::Text: return "Text";
    case KitOp::TextMid: return "TextMid";
    case KitOp::TextEnd: return "TextEnd";
  }
  return "?";
}

}  // namespace

void kit_reset() {
  // Old entries stay in the array; record clears a slot before reusing it.
  call_count = 0;
  typefaces_bind_metrics();
}

int32_t kit_call_count() { return call_count; }
// The index must be below both the call count and kMaxRecordedCalls, as nothing checks it here.
const KitCall& kit_call(int32_t index) { return calls[index]; }
// Exactly 256 calls still fit; the 257th is the first one dropped.
bool kit_overflowed() { return call_count > kMaxRecordedCalls; }

std::string kit_call_string(int32_t index) {
  const KitCall& call = calls[index];
  std::string s = op_name(call.op);
  s += "(";
  if (call.op == KitOp::Text || call.op == KitOp::TextMid || call.op == KitOp::TextEnd) {
    s += "\"";
    s += call.text;
    s += "\", ";
  }
  for (int32_t i = 0; i < call.arg_count; ++i) {
    // Integral values print whole (layout is integer arithmetic); others at float precision.
    char number[32];
    const double a = call.args[i];
    // The range test comes first because casting a double too large for int64_t is undefined; NaN
    // and infinity fail it too and go to the %.7g branch. Seven digits hide float rounding: 0.9f,
    // stored as about 0.89999998, prints as 0.9.
    if (a < 1e15 && a > -1e15 && a == static_cast<double>(static_cast<int64_t>(a))) {
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>(a));
    } else {
      std::snprintf(number, sizeof number, "%.7g", a);
    }
    if (i > 0) s += ", ";
    s += number;
  }
  // Null except for the text calls, so only those get a typeface and point size.
  if (call.typeface != nullptr) {
    s += call.typeface == &SansTypeface ? ", Sans, " : ", other typeface, ";
    s += std::to_string(call.point_size);
  }
  s += ")";
  return s;
}

std::string kit_calls_string() {
  std::string s;
  const int32_t kept = call_count < kMaxRecordedCalls ? call_count : kMaxRecordedCalls;
  for (int32_t i = 0; i < kept; ++i) {
    s += kit_call_string(i);
    s += "\n";
  }
  return s;
}

// --- the kit's drawing calls
void Start(int32_t width, int32_t height) { record(KitOp::Start, {double(width), double(height)}); }
// The double(...) casts are needed because a braced list rejects int32_t to double as narrowing;
// the float alpha widens without one.
void BackgroundRGB(int32_t r, int32_t g, int32_t b, VGfloat alpha) {
  record(KitOp::BackgroundRGB, {double(r), double(g), double(b), alpha});
}
void End() { record(KitOp::End, {}); }
void Fill(int32_t r, int32_t g, int32_t b, VGfloat alpha) {
  record(KitOp::Fill, {double(r), double(g), double(b), alpha});
}
void Rect(VGfloat x, VGfloat y, VGfloat width, VGfloat height) {
  record(KitOp::Rect, {x, y, width, height});
}
void Roundrect(VGfloat x, VGfloat y, VGfloat width, VGfloat height, VGfloat arc_width,
               VGfloat arc_height) {
  record(KitOp::Roundrect, {x, y, width, height, arc_width, arc_height});
}
void ClipRect(VGint x, VGint y, VGint width, VGint height) {
  record(KitOp::ClipRect, {double(x), double(y), double(width), double(height)});
}
void ClipEnd() { record(KitOp::ClipEnd, {}); }
void Text(const char* text, VGfloat x, VGfloat y, const Typeface& typeface, int32_t point_size) {
  record_text(KitOp::Text, text, x, y, typeface, point_size);
}
// x is recorded as passed, with no text width taken off, so tests see the anchor itself: the
// middle here, the right end for TextEnd.
void TextMid(const char* text, VGfloat x, VGfloat y, const Typeface& typeface, int32_t point_size) {
  record_text(KitOp::TextMid, text, x, y, typeface, point_size);
}
void TextEnd(const char* text, VGfloat x, VGfloat y, const Typeface& typeface, int32_t point_size) {
  record_text(KitOp::TextEnd, text, x, y, typeface, point_size);
}

std::vector<std::string> kit_call_strings() {
  std::vector<std::string> out;
  const int32_t kept = call_count < kMaxRecordedCalls ? call_count : kMaxRecordedCalls;
  for (int32_t i = 0; i < kept; ++i) out.push_back(kit_call_string(i));
  return out;
}
