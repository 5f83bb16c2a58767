// Our rasterizer against Cairo, an independent one: the same shapes, colours and clip into
// the same premultiplied ARGB32 buffer, compared pixel by pixel. Anti-aliasers differ a
// little on edges, so edges are bounded by a small maximum and the mean; pixels away from
// every edge must be exact.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display/display.h"
#include "tests/vg/vg_helpers.h"

namespace {

constexpr int32_t kW = 240;
constexpr int32_t kH = 160;
// Straight edges: both compute exact areas, so they differ only by rounding. Curved
// edges: each rasterizer flattens curves to about 1/8 to 1/10 of a pixel, so an edge
// pixel may differ by up to about an eighth of full coverage (32 of 255).
constexpr int kMaxStraightEdgeDiff = 3;
constexpr int kMaxCurvedEdgeDiff = 32;
// Mean over every channel of every pixel (edges are a small part of each scene).
constexpr double kMaxMeanDiff = 0.06;

// A contour point list: each point is on-curve, or the control point of a quadratic
// whose end is the next point.
struct Pt {
  VGfloat x, y;
  bool control;
};

enum class Kind { kRect, kRoundRect, kQuadContours };

struct Shape {
  Kind kind;
  VGfloat x, y, w, h, arc_w, arc_h;      // rectangles, user space
  std::vector<std::vector<Pt>> contours;  // kQuadContours, in 1/65536 units when glyph
  bool glyph;                             // contours as S_32 at 2^-16 under glyph_matrix
  VGfloat glyph_size, glyph_x, glyph_y;
  VGfloat rgba[4];
  VGint fill_rule;
};

struct Scene {
  const char* name;
  std::vector<Shape> shapes;
  bool scissor;
  VGint clip[4];
  bool curved = true;
  // Pixels away from every edge are exact, except where Cairo itself is not: with edges a
  // million pixels long its scan converter places them up to a few hundredths of a pixel
  // off (the analytic tests of huge edges in exact_test.cpp hold ours to the exact area).
  int max_interior = 0;
};

Shape rect(VGfloat x, VGfloat y, VGfloat w, VGfloat h, std::initializer_list<VGfloat> rgba) {
  Shape s{};
  s.kind = Kind::kRect;
  s.x = x, s.y = y, s.w = w, s.h = h;
  std::copy(rgba.begin(), rgba.end(), s.rgba);
  s.fill_rule = VG_EVEN_ODD;
  return s;
}

Shape round_rect(VGfloat x, VGfloat y, VGfloat w, VGfloat h, VGfloat aw, VGfloat ah,
                 std::initializer_list<VGfloat> rgba) {
  Shape s = rect(x, y, w, h, rgba);
  s.kind = Kind::kRoundRect;
  s.arc_w = aw, s.arc_h = ah;
  return s;
}

// A rounded blob of eight quadratics around (cx, cy), counter-clockwise unless reversed.
std::vector<Pt> blob(VGfloat cx, VGfloat cy, VGfloat r, bool reversed) {
  std::vector<Pt> pts;
  for (int i = 0; i < 8; ++i) {
    const int k = reversed ? 8 - i : i;
    const double a = k * M_PI / 4.0;
    const double ac = (reversed ? k - 0.5 : k + 0.5) * M_PI / 4.0;
    const double rc = r / std::cos(M_PI / 8.0);  // control on the tangents' crossing
    pts.push_back({static_cast<VGfloat>(cx + r * std::cos(a)), static_cast<VGfloat>(cy + r * std::sin(a)), false});
    pts.push_back({static_cast<VGfloat>(cx + rc * std::cos(ac)), static_cast<VGfloat>(cy + rc * 1.3 * std::sin(ac)), true});
  }
  return pts;
}

Shape quads(std::vector<std::vector<Pt>> contours, VGint rule, std::initializer_list<VGfloat> rgba) {
  Shape s = rect(0, 0, 0, 0, rgba);
  s.kind = Kind::kQuadContours;
  s.contours = std::move(contours);
  s.fill_rule = rule;
  return s;
}

// --- ours
void draw_vg(const Shape& s) {
  vgSeti(VG_FILL_RULE, s.fill_rule);
  fill_with(s.rgba[0], s.rgba[1], s.rgba[2], s.rgba[3]);
  if (s.kind != Kind::kQuadContours) {
    const VGPath path = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
    if (s.kind == Kind::kRect) {
      vguRect(path, s.x, s.y, s.w, s.h);
    } else {
      vguRoundRect(path, s.x, s.y, s.w, s.h, s.arc_w, s.arc_h);
    }
    vgDrawPath(path, VG_FILL_PATH);
    vgDestroyPath(path);
    return;
  }
  std::vector<VGubyte> cmds;
  std::vector<int32_t> data32;
  std::vector<VGfloat> dataf;
  auto add = [&](VGfloat x, VGfloat y) {
    dataf.push_back(x), dataf.push_back(y);
    data32.push_back(static_cast<int32_t>(std::lround(x))), data32.push_back(static_cast<int32_t>(std::lround(y)));
  };
  for (const auto& c : s.contours) {
    cmds.push_back(VG_MOVE_TO_ABS);
    add(c[0].x, c[0].y);
    for (size_t i = 1; i <= c.size(); ++i) {
      const Pt& p = c[i % c.size()];
      if (p.control) {
        const Pt& e = c[(i + 1) % c.size()];
        cmds.push_back(VG_QUAD_TO_ABS);
        add(p.x, p.y);
        add(e.x, e.y);
        ++i;
      } else {
        cmds.push_back(VG_LINE_TO_ABS);
        add(p.x, p.y);
      }
    }
    cmds.push_back(VG_CLOSE_PATH);
  }
  const VGPath path = s.glyph
      ? vgCreatePath(0, VG_PATH_DATATYPE_S_32, 1.0f / 65536.0f, 0, 0, 0, VG_PATH_CAPABILITY_ALL)
      : vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
  vgAppendPathData(path, static_cast<VGint>(cmds.size()), cmds.data(),
                   s.glyph ? static_cast<const void*>(data32.data()) : dataf.data());
  VGfloat saved[9];
  vgGetMatrix(saved);
  if (s.glyph) {
    const VGfloat m[9] = {s.glyph_size, 0, 0, 0, s.glyph_size, 0, s.glyph_x, s.glyph_y, 1};
    vgMultMatrix(m);
  }
  vgDrawPath(path, VG_FILL_PATH);
  vgLoadMatrix(saved);
  vgDestroyPath(path);
}

// --- Cairo, in a y-up user space of the same size
void path_cairo(cairo_t* cr, const Shape& s) {
  if (s.kind == Kind::kRect) {
    cairo_rectangle(cr, s.x, s.y, s.w, s.h);
    return;
  }
  if (s.kind == Kind::kRoundRect) {
    const double rx = 0.5 * std::fmin(std::fmax(s.arc_w, 0.0f), s.w);
    const double ry = 0.5 * std::fmin(std::fmax(s.arc_h, 0.0f), s.h);
    const double cx[4] = {s.x + s.w - rx, s.x + s.w - rx, s.x + rx, s.x + rx};
    const double cy[4] = {s.y + ry, s.y + s.h - ry, s.y + s.h - ry, s.y + ry};
    cairo_new_sub_path(cr);
    for (int k = 0; k < 4; ++k) {
      cairo_save(cr);
      cairo_translate(cr, cx[k], cy[k]);
      cairo_scale(cr, rx, ry);
      cairo_arc(cr, 0, 0, 1, (k - 1) * M_PI / 2, k * M_PI / 2);
      cairo_restore(cr);
    }
    cairo_close_path(cr);
    return;
  }
  cairo_save(cr);
  const double unit = s.glyph ? 1.0 / 65536.0 : 1.0;
  if (s.glyph) {
    cairo_translate(cr, s.glyph_x, s.glyph_y);
    cairo_scale(cr, s.glyph_size, s.glyph_size);
  }
  for (const auto& c : s.contours) {
    // The same points as the integer path holds when drawn as a glyph.
    auto px = [&](const Pt& p) { return (s.glyph ? std::round(p.x) : p.x) * unit; };
    auto py = [&](const Pt& p) { return (s.glyph ? std::round(p.y) : p.y) * unit; };
    cairo_move_to(cr, px(c[0]), py(c[0]));
    double x0 = px(c[0]), y0 = py(c[0]);
    for (size_t i = 1; i <= c.size(); ++i) {
      const Pt& p = c[i % c.size()];
      if (p.control) {
        const Pt& e = c[(i + 1) % c.size()];
        // A quadratic as the cubic with the same curve: controls 2/3 of the way.
        const double qx = px(p), qy = py(p), ex = px(e), ey = py(e);
        cairo_curve_to(cr, x0 + 2.0 / 3 * (qx - x0), y0 + 2.0 / 3 * (qy - y0), ex + 2.0 / 3 * (qx - ex),
                       ey + 2.0 / 3 * (qy - ey), ex, ey);
        x0 = ex, y0 = ey;
        ++i;
      } else {
        x0 = px(p), y0 = py(p);
        cairo_line_to(cr, x0, y0);
      }
    }
    cairo_close_path(cr);
  }
  cairo_restore(cr);
}

cairo_t* y_up(cairo_surface_t* surface) {
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, 0, kH);
  cairo_scale(cr, 1, -1);
  return cr;
}

// The premultiplied 8-bit paint colour as our side makes it (its rounding is checked
// exactly elsewhere). Cairo is handed that same colour, so that what is compared is
// coverage and compositing alone: Cairo's own conversion truncates a 16-bit premultiplied
// value, which would differ by one wherever rounding goes the other way.
uint32_t our_paint_colour(const VGfloat rgba[4]) {
  ScopedContext one(1, 1);
  fill_with(rgba[0], rgba[1], rgba[2], rgba[3]);
  const VGubyte commands[4] = {VG_MOVE_TO_ABS, VG_HLINE_TO_ABS, VG_VLINE_TO_ABS, VG_HLINE_TO_ABS};
  const VGfloat coords[5] = {0, 0, 1, 1, 0};
  const VGPath path = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
  vgAppendPathData(path, 4, commands, coords);
  vgDrawPath(path, VG_FILL_PATH);
  return vg_surface_pixels()[0];
}

void set_cairo_colour(cairo_t* cr, uint32_t premultiplied, cairo_surface_t* one_pixel) {
  cairo_surface_flush(one_pixel);
  *reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(one_pixel)) = premultiplied;
  cairo_surface_mark_dirty(one_pixel);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(one_pixel);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  cairo_set_source(cr, pattern);
  cairo_pattern_destroy(pattern);
}

void draw_cairo(const Scene& scene, const std::vector<uint32_t>& colours, uint32_t* pixels) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, kW, kH, kW * 4);
  cairo_t* cr = y_up(surface);
  if (scene.scissor) {
    cairo_rectangle(cr, scene.clip[0], scene.clip[1], scene.clip[2], scene.clip[3]);
    cairo_clip(cr);
  }
  cairo_surface_t* one_pixel = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  for (size_t k = 0; k < scene.shapes.size(); ++k) {
    const Shape& s = scene.shapes[k];
    set_cairo_colour(cr, colours[k], one_pixel);
    cairo_set_fill_rule(cr, s.fill_rule == VG_EVEN_ODD ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    path_cairo(cr, s);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(one_pixel);
  cairo_surface_destroy(surface);
}

// Pixels within one pixel of any shape's edge: where Cairo's coverage of some shape alone
// is neither 0 nor full, grown by one pixel each way.
std::vector<bool> edge_mask(const Scene& scene) {
  std::vector<bool> edge(kW * kH, false);
  std::vector<uint8_t> cover(kW * kH);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, kW);
  std::vector<uint8_t> a8(static_cast<size_t>(stride) * kH);
  for (const Shape& s : scene.shapes) {
    std::fill(a8.begin(), a8.end(), 0);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(a8.data(), CAIRO_FORMAT_A8, kW, kH, stride);
    cairo_t* cr = y_up(surface);
    cairo_set_fill_rule(cr, s.fill_rule == VG_EVEN_ODD ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    path_cairo(cr, s);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t c = a8[static_cast<size_t>(y) * stride + x];
        if (c == 0 || c == 255) continue;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int yy = y + dy, xx = x + dx;
            if (yy >= 0 && yy < kH && xx >= 0 && xx < kW) edge[static_cast<size_t>(yy) * kW + xx] = true;
          }
        }
      }
    }
  }
  return edge;
}

std::vector<Scene> scenes() {
  std::vector<Scene> list;
  list.push_back({"fractional translucent rectangles overlapping",
                  {rect(10.3f, 12.7f, 80.25f, 40.5f, {0.2f, 0.4f, 0.9f, 0.6f}),
                   rect(50.5f, 30.25f, 70, 60, {0.9f, 0.3f, 0.1f, 0.5f}),
                   rect(100, 100, 40, 30, {1, 1, 1, 1}), rect(120.5f, 110.5f, 40, 30, {0, 0, 0, 0.7f})},
                  false, {}, false});
  list.push_back({"rounded rectangles",
                  {round_rect(20.5f, 20.5f, 150, 80, 30, 20, {0.2f, 0.2f, 0.2f, 0.9f}),
                   round_rect(100, 70, 80, 60, 200, 200, {1, 1, 1, 0.7f}),
                   round_rect(5.25f, 110.75f, 60.5f, 40, 40, 12, {0.1f, 0.8f, 0.3f, 1})},
                  false, {}});
  list.push_back({"quadratic contours with a hole, even-odd",
                  {quads({blob(70, 80, 60, false), blob(70, 80, 25, false)}, VG_EVEN_ODD, {0.9f, 0.9f, 0.2f, 0.8f}),
                   quads({blob(170, 80, 50, false), blob(170, 80, 20, true)}, VG_EVEN_ODD, {0.3f, 0.5f, 1, 1})},
                  false, {}});
  list.push_back({"quadratic contours, non-zero",
                  {quads({blob(70, 80, 60, false), blob(70, 80, 25, false)}, VG_NON_ZERO, {0.9f, 0.9f, 0.2f, 0.8f}),
                   quads({blob(170, 80, 50, false), blob(170, 80, 20, true)}, VG_NON_ZERO, {0.3f, 0.5f, 1, 1})},
                  false, {}});
  list.push_back({"scissored fills",
                  {round_rect(10, 10, 200, 130, 50, 50, {0.8f, 0.1f, 0.1f, 0.75f}),
                   quads({blob(120, 80, 70, false)}, VG_EVEN_ODD, {0.1f, 0.1f, 0.9f, 0.5f})},
                  true, {30, 20, 101, 63}});
  list.push_back({"scissored translucent rectangles",
                  {rect(5.5f, 5.25f, 200, 120, {0.2f, 0.9f, 0.4f, 0.6f}), rect(40.75f, 30, 30, 200, {1, 1, 1, 0.9f})},
                  true, {33, 18, 120, 77}, false});
  list.push_back({"shapes crossing the surface edges",
                  {rect(-20.5f, -10.25f, 60, 50, {0.5f, 0.9f, 0.5f, 0.9f}),
                   round_rect(200.3f, 120.6f, 60, 60, 30, 30, {1, 0.5f, 0, 1}),
                   quads({blob(120, 165, 40, false)}, VG_EVEN_ODD, {0.6f, 0.2f, 0.8f, 0.7f}),
                   rect(-1000, 60, 3000, 12.5f, {0, 0, 0, 0.7f})},
                  false, {}});
  // Glyph-like: contours in 1/65536 units as S_32 at scale 2^-16, drawn under the text's
  // glyph matrix (point size, pen) at fractional positions.
  Shape g1 = quads({blob(30000, 40000, 30000, false), blob(30000, 40000, 12000, false)}, VG_EVEN_ODD, {1, 1, 1, 1});
  g1.glyph = true, g1.glyph_size = 35, g1.glyph_x = 20.3f, g1.glyph_y = 50.6f;
  Shape g2 = g1;
  g2.glyph_size = 12, g2.glyph_x = 120.77f, g2.glyph_y = 33.1f;
  g2.rgba[3] = 0.8f;
  Shape g3 = g1;
  g3.glyph_size = 80, g3.glyph_x = 150.5f, g3.glyph_y = 60.25f;
  list.push_back({"glyph-sized quadratic outlines under the glyph matrix", {g1, g2, g3}, false, {}});
  // Far past the surface: such outlines are folded onto a box around the clip box before
  // rasterizing (edges spanning 32768 pixels or more hang a 32-bit FreeType). A triangle
  // whose top edge crosses the surface at a slope, a curved blob a million pixels wide whose
  // rim crosses it, and overlapping rectangles covering it under both rules.
  const std::vector<Pt> triangle = {{-500000, -4980, false}, {500000, 5020, false}, {0, -900000, false}};
  list.push_back({"huge shapes reaching far past the surface",
                  {quads({triangle}, VG_NON_ZERO, {0.2f, 0.6f, 1, 0.7f}),
                   quads({blob(120, 60 - 500000, 500000 + 37.3f, false)}, VG_EVEN_ODD, {1, 0.8f, 0.1f, 0.6f}),
                   quads({blob(-200000, 100, 200080.6f, true)}, VG_NON_ZERO, {0.9f, 0.1f, 0.3f, 0.5f})},
                  false, {}, true, 4});
  Shape cover = rect(-3e6f, -3e6f, 6e6f, 6e6f, {0.4f, 0.4f, 0.4f, 0.5f});
  Shape cover_twice = quads({{{-2e6f, -2e6f, false}, {2e6f, -2e6f, false}, {2e6f, 2e6f, false}, {-2e6f, 2e6f, false}},
                             {{-1e6f, -1e6f, false}, {1e6f, -1e6f, false}, {1e6f, 90.5f, false}, {-1e6f, 90.5f, false}}},
                            VG_EVEN_ODD, {0.1f, 0.9f, 0.2f, 0.8f});
  Shape cover_twice_nonzero = cover_twice;
  cover_twice_nonzero.fill_rule = VG_NON_ZERO;
  cover_twice_nonzero.rgba[3] = 0.3f;
  list.push_back({"huge rectangles covering the surface, both rules", {cover, cover_twice, cover_twice_nonzero}, false, {},
                  false});
  list.push_back({"huge shapes under a scissor",
                  {quads({triangle}, VG_NON_ZERO, {0.2f, 0.6f, 1, 0.7f}),
                   quads({blob(120, 60 - 500000, 500000 + 37.3f, false)}, VG_EVEN_ODD, {1, 0.8f, 0.1f, 0.6f})},
                  true, {50, 10, 97, 71}, true, 4});
  return list;
}

struct Diff {
  int max_edge = 0, max_interior = 0;
  double mean = 0;
};

Diff compare(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& ref, const std::vector<bool>& edge) {
  Diff d;
  double sum = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    for (int shift = 0; shift < 32; shift += 8) {
      const int diff = std::abs(static_cast<int>((ours[i] >> shift) & 0xFF) - static_cast<int>((ref[i] >> shift) & 0xFF));
      sum += diff;
      int& max = edge[i] ? d.max_edge : d.max_interior;
      if (diff > max) max = diff;
    }
  }
  d.mean = sum / (ours.size() * 4.0);
  return d;
}

TEST(VgAgainstCairo, ScenesMatchPixelByPixel) {
  const std::vector<Scene> list = scenes();
  for (size_t index = 0; index < list.size(); ++index) {
    const Scene& scene = list[index];
    std::vector<uint32_t> colours;
    for (const Shape& s : scene.shapes) colours.push_back(our_paint_colour(s.rgba));
    ScopedContext ctx(kW, kH);
    ASSERT_TRUE(ctx.ok);
    if (scene.scissor) {
      vgSetiv(VG_SCISSOR_RECTS, 4, scene.clip);
      vgSeti(VG_SCISSORING, VG_TRUE);
    }
    for (const Shape& s : scene.shapes) draw_vg(s);
    ASSERT_EQ(vgGetError(), VG_NO_ERROR) << scene.name;
    const std::vector<uint32_t> ours(vg_surface_pixels(), vg_surface_pixels() + kW * kH);
    std::vector<uint32_t> ref(kW * kH, 0);
    draw_cairo(scene, colours, ref.data());

    const Diff d = compare(ours, ref, edge_mask(scene));
    std::printf("%-58s max edge %3d, max interior %d, mean %.4f\n", scene.name, d.max_edge, d.max_interior, d.mean);
    EXPECT_LE(d.max_interior, scene.max_interior) << scene.name;
    EXPECT_LE(d.max_edge, scene.curved ? kMaxCurvedEdgeDiff : kMaxStraightEdgeDiff) << scene.name;
    EXPECT_LE(d.mean, kMaxMeanDiff) << scene.name;

    // For looking at: ours and Cairo's side by side in the build folder.
    const std::string stem = std::string(LB_PNG_DIR) + "/vg_cairo_" + std::to_string(index);
    write_png((stem + "_ours.png").c_str(), ours.data(), kW, kH);
    write_png((stem + "_cairo.png").c_str(), ref.data(), kW, kH);
  }
}

}  // namespace
