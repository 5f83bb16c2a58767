// One 1920 x 1080 frame with all three overlays and an 80-character ticker text: ours,
// next to Cairo drawing the identical frame (clear, band, clipped glyphs, two rounded
// boxes, their texts; the glyphs are the same outlines from our tables, as Cairo paths),
// next to one memset of the surface. Prints the ratios; asserts nothing.
// `--frames N [--whole] [--text LENGTH]` only draws, for counting under valgrind or qemu
// (bench/frame/count.sh).
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "app/loop.h"
#include "bench/cairo_glyphs.h"
#include "app/overlays.h"
#include "display/display.h"
#include "drawkit/drawkit.h"

// The Sans tables, as the typeface code has them.
extern const int32_t DejaVuSans_glyphPoints[];
extern const int32_t DejaVuSans_glyphPointIndices[];
extern const uint8_t DejaVuSans_glyphInstructions[];
extern const int32_t DejaVuSans_glyphInstructionIndices[];
extern const int32_t DejaVuSans_glyphInstructionCounts[];
extern const int32_t DejaVuSans_glyphAdvances[];
extern const int16_t DejaVuSans_characterMap[];

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int32_t kGlyphs = 468;
constexpr double kPi = std::numbers::pi;

// 80 characters of ticker text; the worked example's other settings.
constexpr const char* kCommand =
    "0 2 1 5 2 0 24 80 0 0 0 2 0 30 ALERT "
    "Breaking: the northern line runs again; all stations open from 6:15 until late.\n";
constexpr const char* kTickerText =
    "Breaking: the northern line runs again; all stations open from 6:15 until late.";
constexpr const char* kEmergencyText = "ALERT";

bool clock_12_34(int32_t* hour24, int32_t* minute) {
  *hour24 = 12;
  *minute = 34;
  return true;
}

template <typename F>
double median_ms(F f, int rounds, int per_round) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) f();
    const auto end = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count() / per_round);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// --- Cairo's side: the same shapes from the same numbers.

cairo_path_t* glyph_paths[kGlyphs];

void build_glyph_paths() {
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  for (int32_t g = 0; g < kGlyphs; ++g) glyph_paths[g] = cairo_sans_glyph_path(cr, g);
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
}

// Text with its left end at (x, y), y up as in our surface coordinates.
void cairo_text(cairo_t* cr, const char* text, double x, double y, int32_t size) {
  double pen = x;
  for (const char* p = text; *p != '\0'; ++p) {
    const int32_t code = static_cast<unsigned char>(*p);
    const int32_t g = code < 500 ? DejaVuSans_characterMap[code] : -1;
    if (g < 0) continue;
    cairo_save(cr);
    cairo_translate(cr, pen, kHeight - y);
    cairo_scale(cr, size / 65536.0, -size / 65536.0);
    cairo_new_path(cr);
    cairo_append_path(cr, glyph_paths[g]);
    cairo_restore(cr);
    cairo_fill(cr);
    pen += DejaVuSans_glyphAdvances[g] * static_cast<double>(size) / 65536.0;
  }
}

void cairo_roundrect(cairo_t* cr, double x, double y, double w, double h) {
  const double r = 5;  // corner arcs 10 wide and high
  const double top = kHeight - (y + h);
  cairo_new_path(cr);
  cairo_arc(cr, x + w - r, top + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, top + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, top + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, top + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
}

struct Layout {
  // Ticker band and text (y up).
  double band_h, ticker_text_x, ticker_baseline;
  // Emergency box and its text's left end.
  double e_x, e_y, e_w, e_h, e_text_x, e_baseline;
  // Clock box and its text's left end.
  double c_x, c_w, c_h, c_text_x, c_baseline;
};

void cairo_frame(cairo_t* cr, const Layout& l) {
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);  // as our Text fills glyphs

  cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
  cairo_rectangle(cr, 0, kHeight - l.band_h, kWidth, l.band_h);
  cairo_fill(cr);
  cairo_save(cr);
  cairo_rectangle(cr, 0, kHeight - l.band_h, kWidth, l.band_h);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_text(cr, kTickerText, l.ticker_text_x, l.ticker_baseline, 30);
  cairo_restore(cr);

  cairo_set_source_rgba(cr, 51 / 255.0, 51 / 255.0, 51 / 255.0, 0.9);
  cairo_roundrect(cr, l.e_x, l.e_y, l.e_w, l.e_h);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_text(cr, kEmergencyText, l.e_text_x, l.e_baseline, 35);

  cairo_set_source_rgba(cr, 51 / 255.0, 51 / 255.0, 51 / 255.0, 0.9);
  cairo_roundrect(cr, l.c_x, 0, l.c_w, l.c_h);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_text(cr, "12:34", l.c_text_x, l.c_baseline, 35);
}

LoopState state;
DisplayCommand command;
char chunk[kReadSize + 1];
int32_t park_at = 300;  // where steady frames hold the ticker's text

// A ticker text of `length` characters (the 80 repeated, cut) in place of the 80, parked
// where the band shows the text's middle, so that a long text covers the whole band; texts
// too short for that stay where the 80 do. The text then moves by whole pixels as before.
void park_ticker_text(int32_t length) {
  std::string text;
  while (static_cast<int32_t>(text.size()) < length) text += std::string(kTickerText) + " ";
  text.resize(static_cast<size_t>(length));
  // The command of the 80 characters with the ticker text's length in characters (the 8th
  // number) and the text changed.
  const std::string line =
      "0 2 1 5 2 0 24 " + std::to_string(length) + " 0 0 0 2 0 30 ALERT " + text + "\n";
  if (line.size() > kReadSize) {
    std::fprintf(stderr, "a text of %d characters does not fit one read\n", length);
    std::exit(2);
  }
  std::strcpy(chunk, line.c_str());
  loop_pass(&state, &command, chunk, std::strlen(chunk), LoopPlatform{init, finish, draw_frame});
  const int32_t width = static_cast<int32_t>(TextWidth(text.c_str(), SansTypeface, 30));
  const int32_t start = width > 2 * kWidth ? kWidth / 2 - width / 2 : 300;
  state.ticker.scroll_start = start;
  state.ticker.ticker_text_width = width + 100000;
  park_at = start;
}

}  // namespace

int main(int argc, char** argv) {
  // bench_frame --png DIR also writes both pictures there, to see that they are the same.
  const char* png_dir = argc == 3 && std::strcmp(argv[1], "--png") == 0 ? argv[2] : nullptr;
  set_clock_source(clock_12_34);
  drawkit_use_output(display_headless());
  display_headless_set_size(kWidth, kHeight);
  display_headless_set_pacing(false);
  const LoopPlatform platform{init, finish, draw_frame};
  loop_start(&state, platform);
  std::strcpy(chunk, kCommand);
  loop_pass(&state, &command, chunk, std::strlen(chunk), platform);
  // Park the ticker mid-band so that every frame draws most of its text.
  state.ticker.scroll_position = 300;
  state.ticker.scroll_start = 300;
  state.ticker.ticker_text_width = 100000;

  // The layout our overlays compute, for Cairo to draw the same (see the overlays).
  const double th35 = static_cast<int32_t>(TextHeight(SansTypeface, 35));
  const double td35 = static_cast<int32_t>(TextDepth(SansTypeface, 35));
  const double th30 = static_cast<int32_t>(TextHeight(SansTypeface, 30));
  const double td30 = static_cast<int32_t>(TextDepth(SansTypeface, 30));
  const double etw = static_cast<int32_t>(TextWidth(kEmergencyText, SansTypeface, 35) + 20.0f);
  const double ew = TextWidth(kEmergencyText, SansTypeface, 35);
  const double ctw = static_cast<int32_t>(TextWidth("12:34", SansTypeface, 35) + 5.0f);
  const double cw = TextWidth("12:34", SansTypeface, 35);
  Layout layout{};
  layout.band_h = th30 + td30 + 40;
  layout.e_x = kWidth - etw - 40;
  layout.e_y = kHeight - th35 - td35 - 40;
  layout.e_w = etw + 40;
  layout.e_h = th35 + td35 + 40;
  layout.e_text_x = kWidth - 20 - ew;
  layout.e_baseline = kHeight - th35 - 20;
  layout.c_x = kWidth - ctw - 10;
  layout.c_w = ctw + 10;
  layout.c_h = th35 + td35 + 10;
  layout.c_text_x = kWidth - 5 - cw;
  layout.c_baseline = td35 + 5;

  build_glyph_paths();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  std::vector<uint32_t> plain(static_cast<size_t>(kWidth) * kHeight);

  const int rounds = 15;
  const int per_round = 20;
  // A steady frame: the ticker two pixels from where it was (the damage is the band's
  // text, the box and clock stay), as every frame of a running ticker is. The position is
  // set before each frame so that the text stays over the band for the whole run.
  int32_t frame_number = 0;
  auto steady_frame = [&] {
    state.ticker.scroll_position = park_at + 4 * (frame_number++ % 2);
    draw_frame(&state);
  };
  // --frames N [--whole]: only N steady frames after one full one (redrawn whole with
  // --whole), for instruction and write counts under valgrind; bench/frame/count.sh runs
  // two values of N and takes the difference.
  if (argc >= 3 && std::strcmp(argv[1], "--frames") == 0) {
    const int frames = std::atoi(argv[2]);
    int32_t length = 0;  // 0: the 80 characters parked as in the timed run
    for (int k = 3; k < argc; ++k) {
      if (std::strcmp(argv[k], "--whole") == 0) drawkit_force_full_redraw(true);
      if (std::strcmp(argv[k], "--text") == 0 && k + 1 < argc) length = std::atoi(argv[++k]);
    }
    if (length > 0) park_ticker_text(length);
    draw_frame(&state);
    for (int i = 0; i < frames; ++i) steady_frame();
    finish();
    return 0;
  }
  for (int i = 0; i < 4; ++i) steady_frame();  // past the first (whole) frames
  const double ours_frame = median_ms(steady_frame, rounds, per_round);
  // The same frames redrawn whole, as before the damage tracking.
  drawkit_force_full_redraw(true);
  const double ours_full = median_ms(steady_frame, rounds, per_round);
  drawkit_force_full_redraw(false);
  // The ticker's own step lands at 296 after the move; Cairo draws the same place.
  layout.ticker_text_x = 296 + 20;
  layout.ticker_baseline = td30 + 20;
  const double cairo = median_ms(
      [&] {
        cairo_frame(cr, layout);
        cairo_surface_flush(surface);
      },
      rounds, per_round);
  // Where the time goes: the clear of the whole surface alone, on both sides. It clears
  // behind the kit's back, so a forced whole frame puts the picture back afterwards.
  const VGfloat transparent[4] = {0, 0, 0, 0};
  vgSetfv(VG_CLEAR_COLOR, 4, transparent);
  const double ours_clear = median_ms([&] { vgClear(0, 0, kWidth, kHeight); }, rounds, per_round);
  drawkit_force_full_redraw(true);
  draw_frame(&state);
  drawkit_force_full_redraw(false);
  // Cairo skips clearing a surface it knows to be clear, so one pixel is drawn first.
  const double cairo_clear = median_ms(
      [&] {
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_rectangle(cr, 0, 0, 1, 1);
        cairo_fill(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_surface_flush(surface);
      },
      rounds, per_round);
  const double memset_ms = median_ms(
      [&] {
        std::memset(plain.data(), 0, plain.size() * sizeof(uint32_t));
        __asm__ __volatile__("" : : "r"(plain.data()) : "memory");
      },
      rounds, per_round * 5);

  std::printf("frame 1920x1080, all three overlays, 80-character ticker text (median of %d x %d)\n",
              rounds, per_round);
  std::printf("  ours, steady frame (damage only): %8.3f ms\n", ours_frame);
  std::printf("  ours, the same frame redrawn whole: %6.3f ms\n", ours_full);
  std::printf("  Cairo, the identical whole frame: %8.3f ms\n", cairo);
  std::printf("  one memset of the surface:        %8.3f ms\n", memset_ms);
  std::printf("  steady/memset:  %6.3f   (goal <= 0.2)\n", ours_frame / memset_ms);
  std::printf("  steady/Cairo:   %6.3f   (goal <= 0.1)\n", ours_frame / cairo);
  std::printf("  whole/Cairo:    %6.3f   whole/memset %.2f\n", ours_full / cairo, ours_full / memset_ms);
  std::printf("  the clear alone: ours/Cairo %.2f (ours/memset %.2f, Cairo/memset %.2f)\n",
              ours_clear / cairo_clear, ours_clear / memset_ms, cairo_clear / memset_ms);
  std::printf("  Cairo/memset:   %6.2f\n", cairo / memset_ms);

  // The two pictures, compared pixel by pixel (both premultiplied ARGB, top row first),
  // so that the times are known to be for the same frame.
  state.ticker.scroll_position = 300;
  draw_frame(&state);
  state.ticker.scroll_position = 300;
  draw_frame(&state);  // the second time it changed nothing: the same surface
  cairo_frame(cr, layout);
  cairo_surface_flush(surface);
  const uint32_t* ours_pixels = vg_surface_pixels();
  const unsigned char* cairo_data = cairo_image_surface_get_data(surface);
  const int cairo_stride = cairo_image_surface_get_stride(surface);
  int32_t max_diff = 0;
  int64_t differing = 0;
  for (int32_t y = 0; y < kHeight; ++y) {
    const uint32_t* cairo_row = reinterpret_cast<const uint32_t*>(cairo_data + y * cairo_stride);
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint32_t a = ours_pixels[y * kWidth + x];
      const uint32_t b = cairo_row[x];
      int32_t d = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        d = std::max<int32_t>(d, std::abs(static_cast<int32_t>((a >> shift) & 255) -
                                          static_cast<int32_t>((b >> shift) & 255)));
      }
      max_diff = std::max(max_diff, d);
      differing += d > 8;
    }
  }
  std::printf("  same picture: %.4f%% of pixels differ by more than 8 of 255 (largest %d)\n",
              100.0 * differing / (double(kWidth) * kHeight), max_diff);

  if (png_dir != nullptr) {
    state.ticker.scroll_position = 300;
    draw_frame(&state);
    const std::string ours_png = std::string(png_dir) + "/bench_frame_ours.png";
    const std::string cairo_png = std::string(png_dir) + "/bench_frame_cairo.png";
    write_png(ours_png.c_str(), vg_surface_pixels(), vg_surface_width(), vg_surface_height());
    cairo_surface_write_to_png(surface, cairo_png.c_str());
  }

  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  for (cairo_path_t* p : glyph_paths) cairo_path_destroy(p);
  finish();
  return 0;
}
