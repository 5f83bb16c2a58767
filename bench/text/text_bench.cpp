// Text costs, each next to a yardstick measured in the same run: TextWidth of a full ticker
// text against one plain pass over its bytes; the surface-open cost of loading the three
// typefaces against clearing one 1920 x 1080 frame; drawing 80 glyphs at 35 points against
// FreeType loading and rendering the same glyphs from the DejaVu Sans font file.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "drawkit/drawkit.h"
#include "drawkit/typefaces.h"
#include "vg/vg.h"

namespace {

template <typename F>
double ns_per_call(F f, int calls) {
  f();  // warm caches and pages once
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

std::string font_file(const char* pattern) {
  const std::string command = std::string("fc-match -f '%{file}' '") + pattern + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char buffer[4096];
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  return std::string(buffer, n);
}

// A ticker text as long as the command buffer holds (22527 bytes): words of ASCII with an
// accented two-byte letter now and then.
std::string ticker_text() {
  std::string s;
  const char* words[] = {"Lanterns ", "along the ", "caf\xC3\xA9 ", "river ", "glow ", "12:34 "};
  for (int i = 0; s.size() < 22527; ++i) s += words[i % 6];
  s.resize(22527);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0xC0) s.pop_back();
  return s;
}

}  // namespace

int main() {
  typefaces_bind_metrics();
  volatile float float_sink = 0;
  volatile uint32_t byte_sink = 0;

  const std::string ticker = ticker_text();
  const double width_ns = ns_per_call([&] { float_sink = TextWidth(ticker.c_str(), SansTypeface, 30); }, 2000);
  const double pass_ns = ns_per_call(
      [&] {
        uint32_t sum = 0;
        for (const char* p = ticker.c_str(); *p; ++p) sum += static_cast<unsigned char>(*p);
        byte_sink = sum;
      },
      2000);
  std::printf("TextWidth of %zu bytes: %.1f us; one pass over the bytes %.1f us; ratio %.1f\n",
              ticker.size(), width_ns / 1000, pass_ns / 1000, width_ns / pass_ns);

  if (!vg_context_create(1920, 1080)) {
    std::fprintf(stderr, "cannot create a 1920 x 1080 surface\n");
    return 1;
  }
  const double load_ns = ns_per_call(
      [] {
        typefaces_load();
        typefaces_unload();
      },
      200);
  const VGfloat transparent[4] = {0, 0, 0, 0};
  vgSetfv(VG_CLEAR_COLOR, 4, transparent);
  const double clear_ns = ns_per_call([] { vgClear(0, 0, 1920, 1080); }, 200);
  std::printf("loading and unloading the 3 typefaces (3 x 468 paths): %.0f us; "
              "one 1920 x 1080 clear %.0f us; ratio %.1f\n",
              load_ns / 1000, clear_ns / 1000, load_ns / clear_ns);

  typefaces_load();
  VGPaint paint = vgCreatePaint();
  vgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_COLOR);
  const VGfloat white[4] = {1, 1, 1, 1};
  vgSetParameterfv(paint, VG_PAINT_COLOR, 4, white);
  vgSetPaint(paint, VG_FILL_PATH);
  const char* lines[2] = {"The quick brown fox jumps over a lazy do", "g: 0123456789 ABCDEFGHIJ caf\xC3\xA9 \xC3\x87" "a va? (o)"};
  int32_t glyphs = 0;
  for (const char* line : lines) {
    int32_t code = 0;
    for (const char* s = next_utf8_char(line, &code); s; s = next_utf8_char(s, &code)) ++glyphs;
  }
  const double text_ns = ns_per_call(
      [&] {
        Text(lines[0], 10.0f, 600.0f, SansTypeface, 35);
        Text(lines[1], 10.25f, 500.5f, SansTypeface, 35);
      },
      2000);
  std::printf("Text, %d glyphs at 35 points: %.1f us, %.0f glyphs/s\n", glyphs, text_ns / 1000,
              glyphs * 1e9 / text_ns);
  // The same glyphs from the coverage cache, as the ticker draws them in every frame: one
  // whole pixel further each time (the cache holds them after the first call).
  vg_coverage_cache_enable(VG_TRUE);
  int32_t shift = 0;
  const double cached_ns = ns_per_call(
      [&] {
        const VGfloat dx = static_cast<VGfloat>(shift++ % 64);
        Text(lines[0], 10.0f + dx, 600.0f, SansTypeface, 35);
        Text(lines[1], 10.25f + dx, 500.5f, SansTypeface, 35);
      },
      2000);
  vg_coverage_cache_enable(VG_FALSE);
  std::printf("Text from the coverage cache, same %d glyphs moving by whole pixels: %.1f us, "
              "%.0f glyphs/s\n", glyphs, cached_ns / 1000, glyphs * 1e9 / cached_ns);

  const std::string path = font_file("DejaVu Sans:style=Book");
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (path.empty() || FT_Init_FreeType(&library) || FT_New_Face(library, path.c_str(), 0, &face)) {
    std::printf("FreeType comparison skipped: DejaVu Sans not found\n");
  } else {
    // 35 points is 35 * 87040 / 65536 pixels to the em (87040 stored units per em).
    FT_Set_Char_Size(face, 0, std::lround(35.0 * 87040.0 / 65536.0 * 64.0), 72, 72);
    const double ft_ns = ns_per_call(
        [&] {
          for (const char* line : lines) {
            int32_t code = 0;
            for (const char* s = next_utf8_char(line, &code); s; s = next_utf8_char(s, &code))
              FT_Load_Char(face, static_cast<FT_ULong>(code), FT_LOAD_RENDER | FT_LOAD_NO_HINTING);
          }
          byte_sink = face->glyph->bitmap.rows;
        },
        2000);
    std::printf("FreeType FT_Load_Char + render from the font file, same %d glyphs: %.1f us, "
                "%.0f glyphs/s\n", glyphs, ft_ns / 1000, glyphs * 1e9 / ft_ns);
    std::printf("glyphs/s ours : FreeType = %.2f\n", ft_ns / text_ns);
    std::printf("glyphs/s from the cache : FreeType = %.2f   (goal >= 10)\n", ft_ns / cached_ns);
    FT_Done_Face(face);
  }
  if (library) FT_Done_FreeType(library);
  vgDestroyPaint(paint);
  typefaces_unload();
  vg_context_destroy();
  return 0;
}
