// Frames drawn from the damage (only what changed, glyphs from the coverage cache) against
// full redraws of the same state, byte for byte, frame by frame, through command sequences
// of the real program; and the damage rectangles the output is handed.
//
// Each frame is drawn twice in lockstep: first the normal way, then, from a copy of the
// state before that frame, as a forced full redraw. The full redraw starts with a clear of
// the whole surface and so does not depend on what the surface held; the next normal frame
// then builds on its pixels, which were checked equal to the normal frame's own.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "app/loop.h"
#include "app/overlays.h"
#include "display/display.h"
#include "drawkit/drawkit.h"
#include "drawkit/frame_record.h"
#include "tests/support/utf8.h"

namespace {

constexpr int32_t kW = 640;
constexpr int32_t kH = 360;

// The output: records the damage of every present; the pixels are read from the surface.
std::vector<std::vector<DisplayRect>> g_presents;
bool g_bad_damage = false;

bool recording_open(int32_t* w, int32_t* h) {
  *w = kW;
  *h = kH;
  return true;
}
bool recording_present(const uint32_t*, int32_t w, int32_t h, const DisplayRect* damage,
                       int32_t count) {
  if (count < 1 || count > kDisplayMaxDamage || w != kW || h != kH) g_bad_damage = true;
  std::vector<DisplayRect> rects;
  for (int32_t k = 0; k < count && k < kDisplayMaxDamage; ++k) {
    const DisplayRect& r = damage[k];
    if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || r.x + r.width > kW ||
        r.y + r.height > kH) {
      g_bad_damage = true;
    }
    rects.push_back(r);
  }
  g_presents.push_back(rects);
  return true;
}
void recording_close() {}
const DisplayOutput kRecording{"recording", recording_open, recording_present, recording_close};

int32_t g_minute = 34;
bool test_clock(int32_t* hour24, int32_t* minute) {
  *hour24 = 12;
  *minute = g_minute;
  return true;
}

std::vector<uint32_t> g_normal;
int32_t g_frame = 0;
std::string g_failure;

// The platform's frame: the normal frame, then the reference from the same state.
void lockstep_frame(LoopState* state) {
  const LoopState before = *state;
  draw_frame(state);
  const uint32_t* pixels = vg_surface_pixels();
  g_normal.assign(pixels, pixels + static_cast<size_t>(kW) * kH);
  LoopState again = before;
  drawkit_force_full_redraw(true);
  const size_t presents = g_presents.size();
  draw_frame(&again);
  g_presents.resize(presents);  // the reference's presents are not the program's
  drawkit_force_full_redraw(false);
  pixels = vg_surface_pixels();
  if (g_failure.empty() && std::memcmp(pixels, g_normal.data(), g_normal.size() * 4) != 0) {
    size_t i = 0;
    while (pixels[i] == g_normal[i]) ++i;
    g_failure = "frame " + std::to_string(g_frame) + ": pixel (" + std::to_string(i % kW) + ", " +
                std::to_string(i / kW) + ") top-down is " + std::to_string(g_normal[i]) +
                ", the full redraw gives " + std::to_string(pixels[i]);
  }
  ++g_frame;
}

const LoopPlatform kPlatform{init, finish, lockstep_frame};

struct Step {
  int32_t frame;      // before which frame it comes
  const char* input;  // a command chunk, or "minute" to turn the clock
};

struct Case {
  const char* name;
  int32_t frames;
  std::vector<Step> steps;
  // What the run must show, so that no case passes by drawing nothing: at least this many
  // presents of less than the whole surface, and at most this many presents (-1: any).
  int32_t min_partial;
  int32_t max_presents;
};

// A news crawl of 4,000 characters (some of two bytes), as one ticker command moving in
// `direction`: from the left it starts some 60,000 pixels out, so the pens it shows are
// sums of thousands of steps, each rounded at a large float.
std::string long_ticker(int32_t direction) {
  const char* words[] = {"Lanterns ", "glow over the ", "caf\xC3\xA9, ", "\u00C7a va? ", "12:34; "};
  std::string text;
  int32_t characters = 0;
  for (int32_t i = 0; characters < 4000; ++i) {
    for (const char* p = words[i % 5]; *p != '\0' && characters < 4000; ++p) {
      text += *p;
      // A lead byte, or ASCII, starts a character; a continuation byte goes with it.
      if ((static_cast<unsigned char>(p[1]) & 0xC0) != 0x80) ++characters;
    }
  }
  return "1 0 1 4000 0 0 0 3 " + std::to_string(direction) + " 30 " + text;
}
const std::string kLongRightToLeft = long_ticker(0);
const std::string kLongLeftToRight = long_ticker(1);

// Band of point size 30: 41 + 9 + 40 = 90 rows.
const Case kCases[] = {
    {"emergency box alone, centre", 60, {{0, "0 0 0 5 1 1 ALERT"}}, 0, 1},
    {"clock alone, top right, minute turning", 120, {{0, "1 1 0 0"}, {60, "minute"}}, 1, 2},
    {"box and clock, still", 120, {{0, "0 2 0 5 2 2 1 ALERT"}, {90, "minute"}}, 1, 2},
    {"ticker right to left, speed 1", 400, {{0, "1 0 1 11 0 0 0 1 0 30 Hello world"}}, 390, -1},
    {"ticker right to left, speed 2, restart", 400, {{0, "1 0 1 3 0 100 0 2 0 30 abc"}}, 390, -1},
    {"ticker left to right, speed 3, restart", 300, {{0, "1 0 1 11 0 0 0 3 1 30 Hello world"}}, 290, -1},
    {"ticker left to right, speed 1", 200, {{0, "1 0 1 11 0 0 0 1 1 30 Hello world"}}, 190, -1},
    {"band crossing box and clock at the bottom", 400,
     {{0, "0 2 1 5 2 2 0 11 0 0 0 3 0 30 ALERT Hello world"}, {250, "minute"}}, 390, -1},
    {"band crossing box and clock at the top", 300,
     {{0, "0 1 1 5 0 0 1 11 0 270 0 3 1 30 ALERT Über Ça Ǿ ﬁ"}}, 290, -1},
    {"band under a centred box, narrow band", 300,
     {{0, "0 0 1 5 1 1 20 150 200 400 2 0 30 ALERT Moving text in a narrow band"}}, 250, -1},
    {"80 and 81 mid-scroll", 200,
     {{0, "0 2 1 5 0 2 0 11 0 0 0 2 0 30 ALERT Hello world"}, {60, "80"}, {70, "81"}}, 180, -1},
    {"a new command mid-scroll", 300,
     {{0, "1 2 1 0 11 0 0 0 2 0 30 Hello world"},
      {100, "0 1 1 4 2 0 0 9 0 40 0 3 1 24 STOP New text"},
      {200, "1 0 1 5 0 0 0 1 0 50 Other"}}, 290, -1},
    {"text longer than the band", 300,
     {{0, "0 0 1 5 1 1 127 0 0 0 3 0 30 ALERT The quick brown fox jumps over the lazy dog, "
          "then over the fence, across the field and far beyond the hills of the valley below"}}, 290, -1},
    {"4,000 characters right to left", 60, {{0, kLongRightToLeft.c_str()}}, 50, -1},
    {"4,000 characters left to right from 60,000 pixels out", 120,
     {{0, kLongLeftToRight.c_str()}}, 110, -1},
    {"huge point size past the cache bound", 40, {{0, "1 0 1 3 -100 -2000 0 3 0 6000 gÅj"}}, 30, -1},
    {"a box then nothing shown then the clock", 120,
     {{0, "0 0 0 5 0 0 ALERT"}, {40, "1 0 0"}, {60, "1 2 0 1"}}, 0, 2},
};

class Damage : public testing::TestWithParam<Case> {};

TEST_P(Damage, EveryFrameEqualsTheFullRedraw) {
  const Case& c = GetParam();
  set_clock_source(test_clock);
  display_headless_set_pacing(false);
  drawkit_use_output(&kRecording);
  drawkit_pace_idle_frames(false);
  g_minute = 34;
  g_frame = 0;
  g_failure.clear();
  g_presents.clear();
  g_bad_damage = false;
  static LoopState state;
  static DisplayCommand command;
  static char chunk[kReadSize + 1];
  loop_start(&state, kPlatform);
  size_t next = 0;
  for (int32_t f = 0; f < c.frames && g_failure.empty(); ++f) {
    size_t length = 0;
    while (next < c.steps.size() && c.steps[next].frame == f) {
      if (std::strcmp(c.steps[next].input, "minute") == 0) {
        ++g_minute;
      } else {
        std::strcpy(chunk, c.steps[next].input);
        length = std::strlen(chunk);
      }
      ++next;
    }
    loop_pass(&state, &command, chunk, length, kPlatform);
  }
  finish();
  drawkit_use_output(nullptr);
  drawkit_pace_idle_frames(true);
  set_clock_source(nullptr);
  EXPECT_EQ(g_failure, "") << c.name;
  EXPECT_FALSE(g_bad_damage) << c.name;
  int32_t partial = 0;
  for (const auto& rects : g_presents) {
    int64_t covered = 0;
    for (const DisplayRect& r : rects) covered += int64_t{r.width} * r.height;
    partial += covered < int64_t{kW} * kH ? 1 : 0;
  }
  EXPECT_GE(partial, c.min_partial) << c.name;
  if (c.max_presents >= 0) {
    EXPECT_LE(static_cast<int32_t>(g_presents.size()), c.max_presents) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, Damage, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param_info) {
                           std::string name;
                           for (const char* p = param_info.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace

namespace {

// The box a text op is given must hold every pixel its glyphs paint: every glyph of the
// three typefaces, drawn alone, at a point size where an overhang would show.
TEST(DamageBoxes, TextBoxHoldsEveryGlyphOfEveryTypeface) {
  constexpr int32_t kSide = 256;
  display_headless_set_size(kSide, kSide);
  display_headless_set_pacing(false);
  drawkit_use_output(display_headless());
  int32_t w = 0, h = 0;
  init(&w, &h);
  const Typeface* faces[] = {&SansTypeface, &SerifTypeface, &MonoTypeface};
  VGfloat identity[9];
  vgLoadIdentity();
  vgGetMatrix(identity);
  int32_t painted = 0;  // glyphs that showed at least one pixel (the space shows none)
  for (const Typeface* face : faces) {
    for (int32_t code = 1; code < kGlyphSlots; ++code) {
      if (face->characterMap[code] == -1) continue;
      char text[4];
      utf8_of(code, text);
      const VGfloat transparent[4] = {0, 0, 0, 0};
      vgSetfv(VG_CLEAR_COLOR, 4, transparent);
      vgClear(0, 0, kSide, kSide);
      draw_text_now(text, 100.5f, 90.25f, *face, 60);
      const DeviceBox box = frame_record_text_box(
          text, frame_record_text_span(text, *face, 60), 100.5f, 90.25f, *face, 60, identity);
      const uint32_t* pixels = vg_surface_pixels();
      bool any = false;
      for (int32_t row = 0; row < kSide; ++row) {
        for (int32_t x = 0; x < kSide; ++x) {
          if (pixels[row * kSide + x] == 0) continue;
          any = true;
          const int32_t y = kSide - 1 - row;
          ASSERT_TRUE(x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1)
              << "code " << code << " paints (" << x << ", " << y << ")";
        }
      }
      painted += any ? 1 : 0;
    }
  }
  EXPECT_GT(painted, 3 * 400);
  finish();
  drawkit_use_output(nullptr);
  display_headless_set_size(1920, 1080);
}

// What the output is handed: a still picture presents once and then nothing (the headless
// counter stands still), a running ticker presents only rows of its band.
TEST(DamagePresents, StillFramesPresentNothingAndTickerFramesOnlyTheBand) {
  set_clock_source(test_clock);
  drawkit_use_output(&kRecording);
  drawkit_pace_idle_frames(false);
  g_presents.clear();
  static LoopState state;
  static DisplayCommand command;
  static char chunk[kReadSize + 1];
  const LoopPlatform platform{init, finish, draw_frame};
  loop_start(&state, platform);
  std::strcpy(chunk, "0 1 0 5 1 1 0 ALERT");
  loop_pass(&state, &command, chunk, std::strlen(chunk), platform);
  for (int i = 0; i < 30; ++i) loop_pass(&state, &command, chunk, 0, platform);
  ASSERT_EQ(g_presents.size(), 1u);  // the first frame, whole
  EXPECT_EQ(g_presents[0][0].width, kW);

  // Ticker at y 40 of size 30: a band of rows 40..129 counted from the bottom.
  std::strcpy(chunk, "1 0 1 11 0 40 0 2 0 30 Hello world");
  loop_pass(&state, &command, chunk, std::strlen(chunk), platform);
  g_presents.clear();
  for (int i = 0; i < 50; ++i) loop_pass(&state, &command, chunk, 0, platform);
  EXPECT_EQ(g_presents.size(), 50u);
  for (const auto& rects : g_presents) {
    for (const DisplayRect& r : rects) {
      EXPECT_GE(r.y, kH - 130);
      EXPECT_LE(r.y + r.height, kH - 40);
    }
  }
  finish();
  drawkit_use_output(nullptr);
  drawkit_pace_idle_frames(true);
  set_clock_source(nullptr);
}

}  // namespace
