// One overlay frame at 1920 x 1080, drawn by our VG subset and by Cairo into identical
// premultiplied ARGB32 buffers, beside one memset of the surface: full clear, a ticker
// band of 1920 x 99 at alpha 0.7, two rounded boxes at alpha 0.9 and 80 real glyph
// outlines (DejaVu Sans at 35 points, as the overlays draw them). Prints medians and the
// ratios ours/Cairo and ours/memset; asserts nothing.
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/cairo_glyphs.h"
#include "drawkit/fonts/dejavu.h"
#include "vg/vg.h"

namespace {

constexpr int32_t kW = 1920;
constexpr int32_t kH = 1080;
constexpr int kGlyphs = 80;
constexpr VGfloat kSize = 35.0f;
constexpr const char* kText =
    "Breaking: the river festival moves to Saturday; trains run every 10 minutes until late. ";

// Pixel coordinates with y up, x and y being the lower left corner. The arc is the full width and
// height of a corner's ellipse, as vguRoundRect takes it, so the corner radius is half of it.
struct Box {
  VGfloat x, y, w, h, arc;
};
constexpr Box kBand{0, 40, 1920, 99, 0};
constexpr Box kBoxes[2] = {{1600, 960, 290, 90, 20}, {460, 420, 1000, 240, 40}};

struct GlyphAt {
  int32_t glyph;
  VGfloat x, y;
};

// The 80 glyphs of two lines of text: one in the band, one in the large box.
std::vector<GlyphAt> layout() {
  std::vector<GlyphAt> out;
  VGfloat pen = 30;
  VGfloat baseline = 70;
  // Ends on the number of glyphs placed, not on characters read: the text wraps round as needed,
  // and characters without a glyph are skipped. At least one character must map to a glyph.
  for (int i = 0; static_cast<int>(out.size()) < kGlyphs; ++i) {
    const unsigned char c = static_cast<unsigned char>(kText[i % std::strlen(kText)]);
    const int32_t g = DejaVuSans_characterMap[c];
    if (g < 0) continue;
    // Tested before the push, so glyph 41 is the first at (490, 520), inside the large box, which
    // spans 460 to 1460 by 420 to 660.
    if (out.size() == kGlyphs / 2) {
      pen = 490;
      baseline = 520;
    }
    out.push_back({g, pen, baseline});
    // Advances are stored in 1/65536 of an em: a stored 32768 moves the pen 17.5 pixels at size
    // 35.
    pen += DejaVuSans_glyphAdvances[g] * kSize / 65536.0f;
  }
  return out;
}

// --- ours
struct Ours {
  VGPath band, boxes[2];
  VGPath glyphs[DejaVuSans_glyphCount];
  VGPaint paint;
};

void ours_setup(Ours* o) {
  // The context comes first, since the paths and paint below are created in it.
  vg_context_create(kW, kH);
  o->paint = vgCreatePaint();
  o->band = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
  vguRect(o->band, kBand.x, kBand.y, kBand.w, kBand.h);
  for (int k = 0; k < 2; ++k) {
    o->boxes[k] = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
    vguRoundRect(o->boxes[k], kBoxes[k].x, kBoxes[k].y, kBoxes[k].w, kBoxes[k].h, kBoxes[k].arc, kBoxes[k].arc);
  }
  for (int32_t g = 0; g < DejaVuSans_glyphCount; ++g) {
    // The path scale turns stored integers into ems, so ours_frame only has to scale by the text
    // size.
    o->glyphs[g] = vgCreatePath(0, VG_PATH_DATATYPE_S_32, 1.0f / 65536.0f, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
    // A glyph without an outline keeps its empty path, so ours_frame can draw any index without a
    // test.
    if (DejaVuSans_glyphInstructionCounts[g] == 0) continue;
    // Points are x, y pairs, hence the doubled index: point 10 starts at coordinate 20.
    vgAppendPathData(o->glyphs[g], DejaVuSans_glyphInstructionCounts[g],
                     DejaVuSans_glyphInstructions + DejaVuSans_glyphInstructionIndices[g],
                     DejaVuSans_glyphPoints + 2 * DejaVuSans_glyphPointIndices[g]);
  }
}

void ours_fill(VGPaint paint, VGfloat r, VGfloat g, VGfloat b, VGfloat a) {
  const VGfloat rgba[4] = {r, g, b, a};
  vgSetParameterfv(paint, VG_PAINT_COLOR, 4, rgba);
  vgSetPaint(paint, VG_FILL_PATH);
}

void ours_frame(const Ours& o, const std::vector<GlyphAt>& text) {
  const VGfloat clear[4] = {0, 0, 0, 0};
  vgSetfv(VG_CLEAR_COLOR, 4, clear);
  vgClear(0, 0, kW, kH);
  // The last glyph of the previous frame leaves its matrix loaded; the band and boxes are in plain
  // pixels and need the identity.
  vgLoadIdentity();
  ours_fill(o.paint, 0, 0, 0, 0.7f);
  vgDrawPath(o.band, VG_FILL_PATH);
  ours_fill(o.paint, 0.2f, 0.2f, 0.2f, 0.9f);
  for (VGPath box : o.boxes) vgDrawPath(box, VG_FILL_PATH);
  ours_fill(o.paint, 1, 1, 1, 1);
  for (const GlyphAt& g : text) {
    // Column by column: scale in entries 0 and 4, translation in 6 and 7. A point 0.5 em right of
    // a pen at 30 lands at 47.5.
    const VGfloat m[9] = {kSize, 0, 0, 0, kSize, 0, g.x, g.y, 1};
    vgLoadMatrix(m);
    vgDrawPath(o.glyphs[g.glyph], VG_FILL_PATH);
  }
}

// --- Cairo, y up like ours
struct Theirs {
  // The Cairo surface draws straight into this storage, so it must not be resized or freed while
  // the surface exists.
  std::vector<uint32_t> pixels;
  cairo_surface_t* surface;
  cairo_t* cr;
  cairo_path_t* glyphs[DejaVuSans_glyphCount];  // in stored units
};

void theirs_setup(Theirs* t) {
  t->pixels.assign(static_cast<size_t>(kW) * kH, 0);
  t->surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(t->pixels.data()),
                                                   CAIRO_FORMAT_ARGB32, kW, kH, kW * 4);
  t->cr = cairo_create(t->surface);
  cairo_t* cr = t->cr;
  // Even-odd is OpenVG's default rule, while Cairo's is nonzero winding.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  for (int32_t g = 0; g < DejaVuSans_glyphCount; ++g) t->glyphs[g] = cairo_sans_glyph_path(cr, g);
  cairo_new_path(cr);
  // Together these map y to 1080 - y, so the band's lower edge at 40 falls at 1040 from the top.
  cairo_translate(cr, 0, kH);
  cairo_scale(cr, 1, -1);
}

// Adds the outline to the current path without filling it. cairo_arc draws a line from the end of
// the previous arc, so the four corners alone give the straight sides. For the large box r is 20
// and the first centre is (1440, 440).
void rounded(cairo_t* cr, const Box& b) {
  const double r = b.arc / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, b.x + b.w - r, b.y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, b.x + b.w - r, b.y + b.h - r, r, 0, M_PI / 2);
  cairo_arc(cr, b.x + r, b.y + b.h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, b.x + r, b.y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void theirs_frame(const Theirs& t, const std::vector<GlyphAt>& text) {
  cairo_t* cr = t.cr;
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  // The clear operator would otherwise stay set and make every fill below erase.
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
  cairo_rectangle(cr, kBand.x, kBand.y, kBand.w, kBand.h);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0.2, 0.2, 0.2, 0.9);
  // One fill serves both boxes; under the even-odd rule that works because they do not overlap.
  for (const Box& b : kBoxes) rounded(cr, b);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  for (const GlyphAt& g : text) {
    cairo_save(cr);
    cairo_translate(cr, g.x, g.y);
    cairo_scale(cr, kSize / 65536.0, kSize / 65536.0);
    cairo_append_path(cr, t.glyphs[g.glyph]);
    // The path is not part of the saved state: its points were already transformed when appended,
    // so restoring the matrix leaves the glyph in place for the fill, which then empties the path.
    cairo_restore(cr);
    cairo_fill(cr);
  }
  cairo_surface_flush(t.surface);
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy to sort, which must not be empty. For an even count it gives the upper middle
// value: element 75 of 150.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::vector<GlyphAt> text = layout();
  static Ours ours;
  ours_setup(&ours);
  static Theirs theirs;
  theirs_setup(&theirs);
  std::vector<uint32_t> plain(static_cast<size_t>(kW) * kH);

  constexpr int kRounds = 150;
  std::vector<double> t_ours, t_cairo, t_memset;
  for (int round = 0; round < kRounds + 5; ++round) {
    // Interleaved, so that a slow moment of the machine hits all three alike.
    double start = now_ms();
    ours_frame(ours, text);
    const double a = now_ms() - start;
    start = now_ms();
    theirs_frame(theirs, text);
    const double b = now_ms() - start;
    start = now_ms();
    std::memset(plain.data(), 0, plain.size() * sizeof(uint32_t));
    // Makes the compiler assume the buffer is read, so it cannot drop the memset as a dead store.
    asm volatile("" : : "r"(plain.data()) : "memory");
    const double c = now_ms() - start;
    if (round < 5) continue;  // warm-up
    t_ours.push_back(a);
    t_cairo.push_back(b);
    t_memset.push_back(c);
  }
  // OpenVG keeps the oldest error until it is asked for, so this one call covers the setup as
  // well.
  if (vgGetError() != VG_NO_ERROR) std::puts("warning: VG error during the frames");

  // How alike the two frames are, so the comparison is of the same work.
  int64_t differing = 0;
  int max_diff = 0;
  // Both buffers still hold the last round's frame. A pixel counts once however many channels
  // differ: 0xFF102030 against 0xFF112033 adds one pixel and a largest difference of 3.
  for (size_t i = 0; i < plain.size(); ++i) {
    const uint32_t x = vg_surface_pixels()[i];
    const uint32_t y = theirs.pixels[i];
    for (int s = 0; s < 32; s += 8) {
      const int d = std::abs(static_cast<int>((x >> s) & 0xFF) - static_cast<int>((y >> s) & 0xFF));
      max_diff = std::max(max_diff, d);
    }
    differing += x != y ? 1 : 0;
  }

  const double ours_ms = median(t_ours);
  const double cairo_ms = median(t_cairo);
  const double memset_ms = median(t_memset);
  std::printf("frame 1920 x 1080: clear, band 1920 x 99 at 0.7, 2 rounded boxes at 0.9, %d glyphs at %.0f pt\n",
              kGlyphs, kSize);
  std::printf("median of %d frames:  ours %.3f ms   Cairo %.3f ms   memset %.3f ms\n", kRounds, ours_ms, cairo_ms,
              memset_ms);
  std::printf("ours/Cairo %.2f   ours/memset %.2f   (pixels differing from Cairo: %lld, largest channel difference %d)\n",
              ours_ms / cairo_ms, ours_ms / memset_ms, static_cast<long long>(differing), max_diff);
  for (auto* path : theirs.glyphs) cairo_path_destroy(path);
  cairo_destroy(theirs.cr);
  cairo_surface_destroy(theirs.surface);
  vg_context_destroy();
  return 0;
}
