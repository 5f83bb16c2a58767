// The frame record: between Start and End the kit's drawing calls (BackgroundRGB, Rect,
// Roundrect, Text) are not drawn as they come but kept, each with everything that decides
// its pixels (matrix, fill colour, clip, fill rule, blend mode, geometry, typeface, point
// size, the text's bytes) and a device box that holds every pixel it can touch. End
// compares the record with the previous frame's, op by op:
//
// - When both frames begin by clearing the whole surface, a frame's pixels depend on its
//   record alone, so a pixel can differ between the two only inside the box of an op that
//   differs (its old box and its new one). That union is the damage (at most
//   kDisplayMaxDamage rectangles). End clears only the damage and replays every op whose
//   box meets it, scissored to it: the pixels come out as a full redraw would make them,
//   and the rest of the surface still holds the previous frame, which equals this one
//   there. No op differs: nothing is drawn and nothing is presented.
// - Otherwise (first frame after open, a frame that does not start with a whole clear, a
//   record that ran out of room, drawing outside Start..End, the forced full mode) the
//   frame is replayed whole, in order, and presented whole.
//
// The ops replay through the same drawing bodies as direct calls, with the state they
// were recorded under, so the two paths make the same pixels; tests run both side by side
// (drawkit_force_full_redraw). A frame's drawing therefore happens at End: VG state read
// back inside the frame (scissoring, matrix, paint) is what the calls set, as before, but
// the surface's pixels change only at End.
//
// Two more savings, only on the damage path:
// - Fills go through VG's coverage cache (text scrolls by whole pixels, so each glyph's
//   coverage is rasterized once and blended from then on); the forced full mode leaves it
//   off, so that it is the reference.
// - When the op after the whole clear to transparent is a pixel-aligned rectangle (the
//   ticker's band), its pixels are written as its premultiplied colour in the clear's
//   place: source-over onto a transparent pixel with full coverage gives exactly that.
//
// All storage is fixed: two records of kMaxOps ops and kTextBytes of text bytes.
#include "drawkit/frame_record.h"

#include <cmath>
#include <cstring>

#include "drawkit/surface.h"

namespace {

constexpr int32_t kMaxOps = 64;
constexpr int32_t kTextBytes = 32768;

enum OpKind : int32_t { kClear = 1, kRect, kRoundrect, kText };

// What decides an op's pixels, compared bit for bit (floats by their bits: two records of
// the same call are the same bits; -0 against 0 only costs a redraw). Every field is 4
// bytes but the pointer (4 or 8), which comes first, and `zero` rounds 64-bit builds up to
// a multiple of 8, so there is no padding to compare on either width.
struct OpKey {
  const Typeface* typeface;
  int32_t kind;
  VGfloat matrix[9];
  VGfloat colour[4];  // fill paint, or the clear colour
  int32_t scissoring;
  VGint clip[4];
  VGint fill_rule;
  VGint blend_mode;
  VGfloat geometry[6];
  int32_t point_size;
  int32_t text_length;
  int32_t zero;  // rounds the size up to 8 bytes; always 0
};
static_assert(sizeof(OpKey) == sizeof(const Typeface*) + 4 * 30, "OpKey must have no padding");

struct Box {
  int32_t x0, y0, x1, y1;  // surface pixels, y up, half-open; empty when x0 >= x1
};

struct Op {
  OpKey key;
  int32_t text_offset;  // into the record's text bytes
  TextSpan span;        // a text's pens (taken from the previous frame when it is the same)
  Box box;              // inside the surface
};

struct Record {
  Op ops[kMaxOps];
  int32_t count;
  char text[kTextBytes];
  int32_t text_used;
};

Record g_records[2];
int32_t g_current = 0;          // index of the record being made
bool g_open = false;            // between Start and End
bool g_direct = false;          // this frame outgrew its record and draws as calls come
bool g_previous_valid = false;  // the surface holds exactly the other record's result
bool g_force_full = false;
int32_t g_width = 0;
int32_t g_height = 0;

// State the calls set for the ops after them.
VGfloat g_fill[4] = {0, 0, 0, 1};
VGint g_clip[4] = {0, 0, 0, 0};

Box intersect(const Box& a, const Box& b) {
  Box r{a.x0 > b.x0 ? a.x0 : b.x0, a.y0 > b.y0 ? a.y0 : b.y0, a.x1 < b.x1 ? a.x1 : b.x1,
        a.y1 < b.y1 ? a.y1 : b.y1};
  if (r.x0 >= r.x1 || r.y0 >= r.y1) r = Box{0, 0, 0, 0};
  return r;
}
bool empty(const Box& b) { return b.x0 >= b.x1 || b.y0 >= b.y1; }
int64_t area(const Box& b) { return empty(b) ? 0 : int64_t{b.x1 - b.x0} * (b.y1 - b.y0); }
Box unite(const Box& a, const Box& b) {
  if (empty(a)) return b;
  if (empty(b)) return a;
  return Box{a.x0 < b.x0 ? a.x0 : b.x0, a.y0 < b.y0 ? a.y0 : b.y0, a.x1 > b.x1 ? a.x1 : b.x1,
             a.y1 > b.y1 ? a.y1 : b.y1};
}

Box surface_box() { return Box{0, 0, g_width, g_height}; }

// A clip rectangle as the VG layer takes it (x, y, width, height of any int32 values),
// limited to the surface.
Box clip_box(const VGint c[4]) {
  if (c[2] <= 0 || c[3] <= 0) return Box{0, 0, 0, 0};
  const int64_t x0 = c[0] > 0 ? c[0] : 0;
  const int64_t y0 = c[1] > 0 ? c[1] : 0;
  const int64_t x1 = int64_t{c[0]} + c[2] < g_width ? int64_t{c[0]} + c[2] : g_width;
  const int64_t y1 = int64_t{c[1]} + c[3] < g_height ? int64_t{c[1]} + c[3] : g_height;
  if (x0 >= x1 || y0 >= y1) return Box{0, 0, 0, 0};
  return Box{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
             static_cast<int32_t>(y1)};
}

// The device box of the user-space box (ux0, uy0)-(ux1, uy1) under m, widened by two
// pixels for the rounding to 26.6 and to whole pixels; the whole plane when a value is not
// finite (such an op is drawn, if at all, by the rasterizer's own clamping).
DeviceBox device_box(double ux0, double uy0, double ux1, double uy1, const VGfloat m[9]) {
  constexpr double kFar = 1e12;
  const DeviceBox everything{-static_cast<int64_t>(kFar), -static_cast<int64_t>(kFar),
                             static_cast<int64_t>(kFar), static_cast<int64_t>(kFar)};
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  const double xs[2] = {ux0, ux1};
  const double ys[2] = {uy0, uy1};
  for (int i = 0; i < 4; ++i) {
    const double ux = xs[i & 1];
    const double uy = ys[i >> 1];
    const double dx = double{m[0]} * ux + double{m[3]} * uy + double{m[6]};
    const double dy = double{m[1]} * ux + double{m[4]} * uy + double{m[7]};
    if (!std::isfinite(dx) || !std::isfinite(dy)) return everything;
    if (i == 0 || dx < x_min) x_min = dx;
    if (i == 0 || dx > x_max) x_max = dx;
    if (i == 0 || dy < y_min) y_min = dy;
    if (i == 0 || dy > y_max) y_max = dy;
  }
  auto bound = [&](double v) {
    return static_cast<int64_t>(v < -kFar ? -kFar : (v > kFar ? kFar : v));
  };
  return DeviceBox{bound(std::floor(x_min) - 2), bound(std::floor(y_min) - 2),
                   bound(std::ceil(x_max) + 2), bound(std::ceil(y_max) + 2)};
}

Box on_surface(const DeviceBox& d) {
  const Box s = surface_box();
  Box r{static_cast<int32_t>(d.x0 > s.x0 ? d.x0 : s.x0), static_cast<int32_t>(d.y0 > s.y0 ? d.y0 : s.y0),
        static_cast<int32_t>(d.x1 < s.x1 ? d.x1 : s.x1), static_cast<int32_t>(d.y1 < s.y1 ? d.y1 : s.y1)};
  if (empty(r)) r = Box{0, 0, 0, 0};
  return r;
}

Record& current() { return g_records[g_current]; }
Record& previous() { return g_records[1 - g_current]; }

// A new op with the state every op carries; null when the record is full.
Op* new_op(int32_t kind) {
  Record& r = current();
  if (r.count == kMaxOps) return nullptr;
  Op& op = r.ops[r.count];
  std::memset(&op, 0, sizeof op);
  op.key.kind = kind;
  vgGetMatrix(op.key.matrix);
  std::memcpy(op.key.colour, g_fill, sizeof g_fill);
  op.key.scissoring = vgGeti(VG_SCISSORING) == VG_TRUE ? 1 : 0;
  if (op.key.scissoring != 0) std::memcpy(op.key.clip, g_clip, sizeof g_clip);
  op.key.fill_rule = vgGeti(VG_FILL_RULE);
  op.key.blend_mode = vgGeti(VG_BLEND_MODE);
  return &op;
}

// The op's box limited to its clip and the surface.
void finish_op(Op& op, const Box& box) {
  op.box = op.key.scissoring != 0 ? intersect(box, clip_box(op.key.clip)) : box;
  ++current().count;
}

void set_paint(const VGfloat rgba[4]) {
  vgSetParameteri(drawkit_fill_paint, VG_PAINT_TYPE, VG_PAINT_TYPE_COLOR);
  vgSetParameterfv(drawkit_fill_paint, VG_PAINT_COLOR, 4, rgba);
  vgSetPaint(drawkit_fill_paint, VG_FILL_PATH);
}

void set_scissor(const Box* boxes, int32_t count) {
  VGint values[4 * kDisplayMaxDamage];
  for (int32_t k = 0; k < count; ++k) {
    values[4 * k] = boxes[k].x0;
    values[4 * k + 1] = boxes[k].y0;
    values[4 * k + 2] = boxes[k].x1 - boxes[k].x0;
    values[4 * k + 3] = boxes[k].y1 - boxes[k].y0;
  }
  vgSetiv(VG_SCISSOR_RECTS, 4 * count, values);
  vgSeti(VG_SCISSORING, VG_TRUE);
}

// Draws one op with the state it was recorded under. The scissor is set by the caller.
void draw_op(const Record& r, const Op& op) {
  const OpKey& k = op.key;
  vgLoadMatrix(k.matrix);
  vgSeti(VG_FILL_RULE, k.fill_rule);
  vgSeti(VG_BLEND_MODE, k.blend_mode);
  const VGfloat* g = k.geometry;
  switch (k.kind) {
    case kClear:
      vgSetfv(VG_CLEAR_COLOR, 4, k.colour);
      vgClear(0, 0, g_width, g_height);
      break;
    case kRect:
      set_paint(k.colour);
      draw_rect_now(g[0], g[1], g[2], g[3]);
      break;
    case kRoundrect:
      set_paint(k.colour);
      draw_roundrect_now(g[0], g[1], g[2], g[3], g[4], g[5]);
      break;
    case kText:
      set_paint(k.colour);
      draw_text_now(r.text + op.text_offset, g[0], g[1], *k.typeface, k.point_size);
      break;
    default:
      break;
  }
}

// The state the frame's calls left, put back after a replay changed it to draw.
struct SavedState {
  VGfloat matrix[9];
  VGfloat clear_colour[4];
  VGint fill_rule, blend_mode, scissoring;
};

SavedState save_state() {
  SavedState s{};
  vgGetMatrix(s.matrix);
  s.fill_rule = vgGeti(VG_FILL_RULE);
  s.blend_mode = vgGeti(VG_BLEND_MODE);
  s.scissoring = vgGeti(VG_SCISSORING);
  // The clear colour is not read back; BackgroundRGB is the only caller that sets it, and
  // the last clear of the record holds its value.
  return s;
}

void restore_state(const SavedState& s, const Record& r) {
  vgLoadMatrix(s.matrix);
  vgSeti(VG_FILL_RULE, s.fill_rule);
  vgSeti(VG_BLEND_MODE, s.blend_mode);
  vgSetiv(VG_SCISSOR_RECTS, 4, g_clip);
  vgSeti(VG_SCISSORING, s.scissoring);
  set_paint(g_fill);
  for (int32_t i = r.count - 1; i >= 0; --i) {
    if (r.ops[i].key.kind == kClear) {
      vgSetfv(VG_CLEAR_COLOR, 4, r.ops[i].key.colour);
      break;
    }
  }
}

// Every op in order under its own clip: what drawing the calls as they came would do.
void replay_whole(const Record& r) {
  const SavedState saved = save_state();
  vg_coverage_cache_enable(g_force_full ? VG_FALSE : VG_TRUE);
  for (int32_t i = 0; i < r.count; ++i) {
    const Op& op = r.ops[i];
    if (op.key.scissoring != 0) {
      vgSetiv(VG_SCISSOR_RECTS, 4, op.key.clip);
      vgSeti(VG_SCISSORING, VG_TRUE);
    } else {
      vgSeti(VG_SCISSORING, VG_FALSE);
    }
    draw_op(r, op);
  }
  vg_coverage_cache_enable(VG_FALSE);
  restore_state(saved, r);
}

bool whole_clear(const Record& r) {
  if (r.count == 0) return false;
  const Op& op = r.ops[0];
  return op.key.kind == kClear && op.key.scissoring == 0;
}

bool same_op(const Record& a, const Op& x, const Record& b, const Op& y) {
  if (std::memcmp(&x.key, &y.key, sizeof x.key) != 0) return false;
  if (x.key.kind != kText) return true;
  return std::memcmp(a.text + x.text_offset, b.text + y.text_offset,
                     static_cast<size_t>(x.key.text_length)) == 0;
}

// The same characters in the same typeface and size, wherever they are drawn.
bool same_text(const Record& a, const Op& x, const Record& b, const Op& y) {
  return y.key.kind == kText && x.key.typeface == y.key.typeface &&
         x.key.point_size == y.key.point_size && x.key.text_length == y.key.text_length &&
         std::memcmp(a.text + x.text_offset, b.text + y.text_offset,
                     static_cast<size_t>(x.key.text_length)) == 0;
}

// Adds a box to the damage, merging it with any rectangle it meets; past the most
// rectangles, the pair whose union grows least is merged.
void add_damage(Box* d, int32_t* count, Box b) {
  if (empty(b)) return;
  for (;;) {
    bool merged = false;
    for (int32_t k = 0; k < *count; ++k) {
      if (b.x0 <= d[k].x1 && d[k].x0 <= b.x1 && b.y0 <= d[k].y1 && d[k].y0 <= b.y1) {
        b = unite(b, d[k]);
        d[k] = d[--*count];
        merged = true;
        break;
      }
    }
    if (!merged) break;
  }
  if (*count < kDisplayMaxDamage) {
    d[(*count)++] = b;
    return;
  }
  int32_t best = 0;
  int64_t best_growth = -1;
  for (int32_t k = 0; k < *count; ++k) {
    const int64_t growth = area(unite(d[k], b)) - area(d[k]) - area(b);
    if (best_growth < 0 || growth < best_growth) {
      best = k;
      best_growth = growth;
    }
  }
  d[best] = unite(d[best], b);
  // The grown rectangle may now meet others: take it out and add it again.
  const Box grown = d[best];
  d[best] = d[--*count];
  add_damage(d, count, grown);
}

// The ticker's band: op 1 is a rectangle on whole pixels drawn source-over right after a
// clear to transparent, so inside it each pixel becomes the premultiplied colour.
bool pixel_rect(const Record& r, Box* pixels) {
  if (r.count < 2 || r.ops[0].key.colour[3] > 0.0f) return false;  // clear not transparent
  const OpKey& k = r.ops[1].key;
  if (k.kind != kRect || k.blend_mode != VG_BLEND_SRC_OVER) return false;
  const VGfloat* m = k.matrix;
  if (m[0] != 1.0f || m[1] != 0.0f || m[2] != 0.0f || m[3] != 0.0f || m[4] != 1.0f ||
      m[5] != 0.0f || m[8] != 1.0f) {
    return false;
  }
  // Corners on whole pixels, exactly: integers of at most 2^16, so every float sum on the
  // way is exact, no point reaches the rasterizer's clamp, and the 26.6 points are
  // multiples of 64.
  const double v[6] = {k.geometry[0], k.geometry[1], k.geometry[2], k.geometry[3], m[6], m[7]};
  for (double x : v) {
    if (!(std::fabs(x) <= 65536.0) || x != std::floor(x)) return false;
  }
  const double x0 = v[0] + v[4];
  const double y0 = v[1] + v[5];
  if (!(v[2] > 0 && v[3] > 0) || std::fabs(x0) > 65536.0 || std::fabs(y0) > 65536.0 ||
      std::fabs(x0 + v[2]) > 65536.0 || std::fabs(y0 + v[3]) > 65536.0) {
    return false;
  }
  const DeviceBox d{static_cast<int64_t>(x0), static_cast<int64_t>(y0),
                    static_cast<int64_t>(x0 + v[2]), static_cast<int64_t>(y0 + v[3])};
  *pixels = k.scissoring != 0 ? intersect(on_surface(d), clip_box(k.clip)) : on_surface(d);
  return true;
}

// Clears d to transparent, except the part inside `fill`, which gets colour.
void clear_around(const Box& d, const Box& fill, const VGfloat transparent[4],
                  const VGfloat colour[4]) {
  const Box inside = intersect(d, fill);
  vgSeti(VG_SCISSORING, VG_FALSE);
  vgSetfv(VG_CLEAR_COLOR, 4, transparent);
  if (empty(inside)) {
    vgClear(d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0);
    return;
  }
  // Up to four pieces around the inside: below, above, left, right.
  const Box pieces[4] = {{d.x0, d.y0, d.x1, inside.y0},
                         {d.x0, inside.y1, d.x1, d.y1},
                         {d.x0, inside.y0, inside.x0, inside.y1},
                         {inside.x1, inside.y0, d.x1, inside.y1}};
  for (const Box& p : pieces) {
    if (!empty(p)) vgClear(p.x0, p.y0, p.x1 - p.x0, p.y1 - p.y0);
  }
  vgSetfv(VG_CLEAR_COLOR, 4, colour);
  vgClear(inside.x0, inside.y0, inside.x1 - inside.x0, inside.y1 - inside.y0);
}

void replay_damage(const Record& r, const Box* damage, int32_t count) {
  const SavedState saved = save_state();
  vg_coverage_cache_enable(VG_TRUE);
  Box band{};
  const bool band_fill = pixel_rect(r, &band);
  for (int32_t k = 0; k < count; ++k) {
    if (band_fill) {
      clear_around(damage[k], band, r.ops[0].key.colour, r.ops[1].key.colour);
    } else {
      set_scissor(&damage[k], 1);
      draw_op(r, r.ops[0]);
    }
  }
  for (int32_t i = band_fill ? 2 : 1; i < r.count; ++i) {
    const Op& op = r.ops[i];
    Box pieces[kDisplayMaxDamage];
    int32_t n = 0;
    const Box own = op.key.scissoring != 0 ? clip_box(op.key.clip) : surface_box();
    for (int32_t k = 0; k < count; ++k) {
      if (empty(intersect(op.box, damage[k]))) continue;
      const Box p = intersect(own, damage[k]);
      if (!empty(p)) pieces[n++] = p;
    }
    if (n == 0) continue;
    set_scissor(pieces, n);
    draw_op(r, op);
  }
  vg_coverage_cache_enable(VG_FALSE);
  restore_state(saved, r);
}

// A frame that cannot be kept in the record draws the rest of its calls as they come.
void go_direct() {
  replay_whole(current());
  g_direct = true;
  g_previous_valid = false;
}

bool recording() { return g_open && !g_direct; }

// The calls that draw outside a frame change the surface behind the record's back.
bool take_or_draw_now() {
  if (recording()) return true;
  g_previous_valid = false;
  return false;
}

}  // namespace

// Switching needs nothing else: a full frame leaves the surface holding exactly its
// record's result, as a damage frame does, so either kind may follow either.
void drawkit_force_full_redraw(bool on) { g_force_full = on; }
bool frame_record_forced_full() { return g_force_full; }

void frame_record_open(int32_t width, int32_t height) {
  g_width = width;
  g_height = height;
  g_open = g_direct = g_previous_valid = false;
  current().count = previous().count = 0;
}

void frame_record_close() { frame_record_open(0, 0); }

void frame_record_start() {
  if (g_open && !g_direct) go_direct();  // the last Start had no End: draw it out
  if (g_open) g_previous_valid = false;
  g_open = true;
  g_direct = false;
  current().count = 0;
  current().text_used = 0;
}

void frame_record_fill(const VGfloat rgba[4]) { std::memcpy(g_fill, rgba, sizeof g_fill); }

void frame_record_clip(bool on, VGint x, VGint y, VGint width, VGint height) {
  if (on) {
    g_clip[0] = x;
    g_clip[1] = y;
    g_clip[2] = width;
    g_clip[3] = height;
  }
}

bool frame_record_clear(const VGfloat rgba[4]) {
  if (!take_or_draw_now()) return false;
  Op* op = new_op(kClear);
  if (op == nullptr) {
    go_direct();
    return false;
  }
  std::memcpy(op->key.colour, rgba, sizeof op->key.colour);
  finish_op(*op, surface_box());
  return true;
}

namespace {

bool record_shape(int32_t kind, const VGfloat g[6]) {
  if (!take_or_draw_now()) return false;
  Op* op = new_op(kind);
  if (op == nullptr) {
    go_direct();
    return false;
  }
  std::memcpy(op->key.geometry, g, sizeof op->key.geometry);
  const DeviceBox d = device_box(g[0], g[1], double{g[0]} + g[2], double{g[1]} + g[3], op->key.matrix);
  finish_op(*op, on_surface(d));
  return true;
}

}  // namespace

bool frame_record_rect(VGfloat x, VGfloat y, VGfloat width, VGfloat height) {
  const VGfloat g[6] = {x, y, width, height, 0, 0};
  return record_shape(kRect, g);
}

bool frame_record_roundrect(VGfloat x, VGfloat y, VGfloat width, VGfloat height,
                            VGfloat arc_width, VGfloat arc_height) {
  const VGfloat g[6] = {x, y, width, height, arc_width, arc_height};
  return record_shape(kRoundrect, g);
}

bool frame_record_text(const char* text, VGfloat x, VGfloat y, const Typeface& typeface,
                       int32_t point_size) {
  if (!take_or_draw_now()) return false;
  Record& r = current();
  const size_t length = std::strlen(text);
  Op* op = new_op(kText);
  if (op == nullptr || length + 1 > static_cast<size_t>(kTextBytes - r.text_used)) {
    go_direct();
    return false;
  }
  op->key.typeface = &typeface;
  op->key.point_size = point_size;
  op->key.geometry[0] = x;
  op->key.geometry[1] = y;
  op->key.text_length = static_cast<int32_t>(length);
  op->text_offset = r.text_used;
  std::memcpy(r.text + r.text_used, text, length + 1);
  r.text_used += static_cast<int32_t>(length + 1);
  // The same text as at this place of the previous frame (a ticker that moved): its span is
  // known, so a long text costs no walk over its characters here.
  const Record& before = previous();
  const int32_t index = r.count;
  if (g_previous_valid && index < before.count && same_text(r, *op, before, before.ops[index])) {
    op->span = before.ops[index].span;
  } else {
    op->span = frame_record_text_span(text, typeface, point_size);
  }
  finish_op(*op, on_surface(frame_record_text_box(text, op->span, x, y, typeface, point_size,
                                                  op->key.matrix)));
  return true;
}

int32_t frame_record_end(DisplayRect out[kDisplayMaxDamage]) {
  const bool was_recording = recording();
  g_open = false;
  Record& now = current();
  Record& before = previous();
  Box damage[kDisplayMaxDamage];
  int32_t count = 0;
  bool whole = true;
  if (was_recording && !g_force_full && g_previous_valid && whole_clear(now) &&
      whole_clear(before)) {
    whole = false;
    bool texts_changed = false;
    const int32_t n = now.count > before.count ? now.count : before.count;
    for (int32_t i = 0; i < n; ++i) {
      const bool in_now = i < now.count;
      const bool in_before = i < before.count;
      if (in_now && in_before && same_op(now, now.ops[i], before, before.ops[i])) continue;
      if (in_now) add_damage(damage, &count, now.ops[i].box);
      if (in_before) add_damage(damage, &count, before.ops[i].box);
      // Another text, rather than the same one moved: its glyphs are new to the cache.
      if (in_now && now.ops[i].key.kind == kText &&
          !(in_before && same_text(now, now.ops[i], before, before.ops[i]))) {
        texts_changed = true;
      }
    }
    if (texts_changed) vg_coverage_cache_reset();
    if (count > 0) replay_damage(now, damage, count);
  } else if (was_recording) {
    if (!g_force_full) vg_coverage_cache_reset();
    replay_whole(now);
  }
  if (was_recording) {
    g_previous_valid = true;
    g_current = 1 - g_current;
  } else {
    g_previous_valid = false;
  }
  g_direct = false;
  if (whole) {
    out[0] = display_whole(g_width, g_height);
    return 1;
  }
  for (int32_t k = 0; k < count; ++k) {
    out[k] = DisplayRect{damage[k].x0, g_height - damage[k].y1, damage[k].x1 - damage[k].x0,
                         damage[k].y1 - damage[k].y0};
  }
  return count;
}

TextSpan frame_record_text_span(const char* text, const Typeface& typeface, int32_t point_size) {
  TextSpan span{0, 0.0, 0.0};
  if (typeface.characterMap == nullptr || typeface.glyphAdvances == nullptr) return span;
  const float size = static_cast<float>(point_size);
  // Steps are floats, so each sum is exact in double (53 bits hold any 8192 of them).
  double sum = 0.0;
  int32_t code = 0;
  for (const char* s = next_utf8_char(text, &code); s != nullptr; s = next_utf8_char(s, &code)) {
    if (code >= kGlyphSlots) continue;
    const int32_t glyph = typeface.characterMap[code];
    if (glyph == -1) continue;
    sum += double{text_glyph_step(typeface, glyph, size)};
    span.lo = sum < span.lo ? sum : span.lo;
    span.hi = sum > span.hi ? sum : span.hi;
    ++span.glyphs;
  }
  return span;
}

DeviceBox frame_record_text_box(const char* text, const TextSpan& span, VGfloat x, VGfloat y,
                                const Typeface& typeface, int32_t point_size,
                                const VGfloat matrix[9]) {
  const float size = static_cast<float>(point_size);
  const double em = double{size} / 65536.0;
  if (!typeface.inkKnown) {
    // No ink bounds: the pen's end as Text moves it (the same float steps), one em of
    // overhang each side and the typeface's height and depth.
    const float pen = text_pen_end(text, x, typeface, point_size);
    const double x0 = (x < pen ? double{x} : double{pen}) - std::fabs(em);
    const double x1 = (x < pen ? double{pen} : double{x}) + std::fabs(em);
    const double top = double{y} + static_cast<double>(typeface.fontHeight) * em;
    const double bottom = double{y} + static_cast<double>(typeface.descenderHeight) * em;
    return device_box(x0, bottom < top ? bottom : top, x1, bottom < top ? top : bottom, matrix);
  }
  // Each pen is x plus an exact sum of steps, off by at most half an ulp of the pen for
  // every addition so far: (glyphs + 1) additions, none of a pen larger than |x| + the
  // largest sum (an ulp of a float v is at most |v| * 2^-23).
  const double far = std::fabs(double{x}) + (span.hi > -span.lo ? span.hi : -span.lo);
  const double rounding = (span.glyphs + 2.0) * far * 0x1p-23;
  // A glyph at pen p with step s lies in [p + left, p + s + right] (ink in stored units,
  // the step's own rounding far below the pixels device_box adds); a negative size turns
  // the ink over, so both ends are taken from both bounds.
  const double a = typeface.inkLeft * em;
  const double b = typeface.inkRight * em;
  const double ink_lo = a < b ? (a < 0.0 ? a : 0.0) : (b < 0.0 ? b : 0.0);
  const double ink_hi = a > b ? (a > 0.0 ? a : 0.0) : (b > 0.0 ? b : 0.0);
  const double x0 = double{x} + span.lo - rounding + ink_lo;
  const double x1 = double{x} + span.hi + rounding + ink_hi;
  const double top = double{y} + typeface.inkTop * em;
  const double bottom = double{y} + typeface.inkBottom * em;
  return device_box(x0, bottom < top ? bottom : top, x1, bottom < top ? top : bottom, matrix);
}
