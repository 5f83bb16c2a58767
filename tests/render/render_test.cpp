// lanternboard-render end to end: what a sequence of commands puts on the screen, read
// back from the PNG it writes. Golden images catch any change in the picture; the pixel
// checks say what must hold whatever the rasterizer's fine detail (clipping at the band's
// edges, the order of the overlays where they overlap).
//
// The goldens are this program's own output, checked by eye when made. To remake them
// after an intended change: LB_UPDATE_GOLDEN=1 ./render_test, then look at each PNG.
#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;  // un-premultiplied, top row first

  // (x, y) in surface coordinates: origin bottom-left, y up.
  const uint8_t* at(int32_t x, int32_t y) const {
    return &rgba[(static_cast<size_t>(height - 1 - y) * width + x) * 4];
  }
};

bool read_png(const std::string& path, Image* image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_RGBA;
  image->width = static_cast<int32_t>(png.width);
  image->height = static_cast<int32_t>(png.height);
  image->rgba.assign(PNG_IMAGE_SIZE(png), 0);
  const bool ok = png_image_finish_read(&png, nullptr, image->rgba.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of this process's own: ctest runs the tests of this file in parallel, and
// other builds on the machine may run them at the same time.
// Removed with everything in it when the process ends.
struct WorkDir {
  std::string path;
  WorkDir() {
    std::string pattern = ::testing::TempDir() + "/lb_render_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern.c_str();
  }
  ~WorkDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

const std::string& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs lanternboard-render in `dir` with `args`, standard input from `input`.
RunResult render(const std::vector<std::string>& args, const std::string& input = "",
           const std::string& dir = work_dir()) {
  const std::string in_path = dir + "/render_in.txt";
  const std::string out_path = dir + "/render_out.txt";
  const std::string err_path = dir + "/render_err.txt";
  std::ofstream(in_path, std::ios::binary) << input;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    // A render that hangs (as huge glyphs once did on 32-bit builds) is ended by SIGALRM
    // rather than left spinning after the test times out; exec keeps the alarm.
    alarm(60);
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("lanternboard-render"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(LB_RENDER_PATH, argv.data());
    _exit(127);
  }
  RunResult run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

// Renders `commands` and reads the PNG back.
Image render_image(const std::string& commands, const std::vector<std::string>& options) {
  const std::string png = work_dir() + "/render_image.png";
  std::vector<std::string> args = options;
  args.push_back("--out");
  args.push_back(png);
  const RunResult run = render(args, commands);
  EXPECT_EQ(run.status, 0) << run.err;
  Image image;
  EXPECT_TRUE(read_png(png, &image)) << png;
  return image;
}

// --- golden images

struct Golden {
  const char* name;
  const char* commands;
  std::vector<std::string> options;
};

const Golden kGoldens[] = {
    // The Overview's worked example: box top right, clock bottom right over the band.
    {"worked_example", "0 2 1 5 2 0 24 11 0 0 0 2 0 30 ALERT Hello world\n",
     {"--size", "640x360", "--time", "12:34", "--frames", "40"}},
    // Centred box, 12-hour clock at the top, an offset band scrolling left to right.
    {"centre_top_clock", "0 1 1 13 1 1 1 17 40 200 500 3 1 48 Stay indoors. Läuft – Ümlaut ok\n",
     {"--size", "640x360", "--time", "21:05", "--frames", "25"}},
    // Odd surface size, left-bottom box over a full-width band.
    {"odd_size_left_bottom", "0 0 1 4 0 2 4 0 0 0 1 0 35 Left Tick\n",
     {"--size", "401x241", "--frames", "70"}},
};

// A real regression (a shape moved by a pixel, a wrong colour, a missing glyph) changes
// hundreds of pixels by far more than this; rounding changes in the rasterizer stay within.
constexpr int kChannelTolerance = 24;
constexpr int kMaxPixelsBeyond = 20;

TEST(RenderGolden, MatchesTheCommittedPictures) {
  const bool update = std::getenv("LB_UPDATE_GOLDEN") != nullptr;
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.name);
    const std::string golden_path = std::string(LB_GOLDEN_DIR) + "/" + g.name + ".png";
    std::vector<std::string> args = g.options;
    const std::string out = update ? golden_path : work_dir() + "/golden_try.png";
    args.push_back("--out");
    args.push_back(out);
    const RunResult run = render(args, g.commands);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Image got, want;
    ASSERT_TRUE(read_png(out, &got));
    ASSERT_TRUE(read_png(golden_path, &want)) << golden_path;
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    int max_diff = 0;
    int beyond = 0;
    for (size_t i = 0; i < got.rgba.size(); i += 4) {
      int pixel_diff = 0;
      for (size_t c = 0; c < 4; ++c) pixel_diff = std::max(pixel_diff, std::abs(got.rgba[i + c] - want.rgba[i + c]));
      max_diff = std::max(max_diff, pixel_diff);
      if (pixel_diff > kChannelTolerance) ++beyond;
    }
    EXPECT_LE(beyond, kMaxPixelsBeyond) << "largest channel difference " << max_diff;
  }
}

// --- what the pixels must show

bool is_transparent(const uint8_t* p) { return p[3] == 0; }

TEST(RenderPixels, TickerTextIsClippedAtTheBandsEdges) {
  // Band from x = 100 to 400, y = 50 to 149 (35 points: 99 high). Right to left at 2 a
  // frame from scroll_start 380: after 200 frames the text's left end is at x = 0, so a
  // text this long crosses both edges of the band.
  const Image image = render_image(
      "1 0 1 40 100 50 300 1 0 35 MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM\n",
      {"--size", "500x200", "--frames", "200"});
  ASSERT_EQ(image.width, 500);
  int bright_left = 0, bright_right = 0;
  for (int32_t y = 0; y < 200; ++y) {
    for (int32_t x = 0; x < 500; ++x) {
      const uint8_t* p = image.at(x, y);
      const bool in_band = x >= 100 && x < 400 && y >= 50 && y < 149;
      if (!in_band) {
        ASSERT_TRUE(is_transparent(p)) << "drawn outside the band at " << x << ", " << y;
        continue;
      }
      // Inside: the band, or white text on it.
      ASSERT_GE(p[3], 170) << x << ", " << y;
      if (p[0] > 200 && x < 110) ++bright_left;
      if (p[0] > 200 && x >= 390) ++bright_right;
    }
  }
  // The text runs right up to both edges: it is cut there, not stopped short.
  EXPECT_GT(bright_left, 10);
  EXPECT_GT(bright_right, 10);
}

TEST(RenderPixels, LaterOverlaysCoverEarlierOnes) {
  // Full-width band at the bottom with no text, an empty emergency box at the bottom
  // right (x 580..640, y 0..99), the clock at the bottom right (x 492..640, y 0..69).
  const Image image = render_image("0 2 1 0 2 2 24 0 0 0 0 2 0 35 \n",
                                   {"--size", "640x360", "--time", "12:34"});
  // Box (51, 51, 51, 0.9) over band (0, 0, 0, 0.7): alpha 0.97, grey 51 * 0.9 / 0.97 =
  // 47.3. The other way round, the grey would be 14.2.
  struct Spot {
    const char* what;
    int32_t x, y;
  } const spots[] = {
      {"emergency box over the band", 610, 85},
      {"clock box over the band", 540, 67},
  };
  for (const Spot& s : spots) {
    SCOPED_TRACE(s.what);
    const uint8_t* p = image.at(s.x, s.y);
    EXPECT_NEAR(p[3], 247, 2);
    EXPECT_NEAR(p[0], 47, 2);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
  }
  // The clock's digits 34 lie where the emergency box is: they are white on top of it,
  // not dimmed under it.
  int brightest = 0;
  for (int32_t y = 16; y < 64; ++y) {
    for (int32_t x = 585; x < 635; ++x) brightest = std::max<int>(brightest, image.at(x, y)[0]);
  }
  EXPECT_GE(brightest, 250);
  // Above the band and the boxes, nothing.
  EXPECT_TRUE(is_transparent(image.at(320, 200)));
}

TEST(RenderPixels, EachFrameMovesTheTextOneStep) {
  // Frame N + 1 equals frame N moved 8 pixels left, inside the band away from its edges.
  const std::string command = "1 0 1 20 0 0 0 3 0 35 Moving text, frame!\n";
  const Image a = render_image(command, {"--size", "640x120", "--frames", "30"});
  const Image b = render_image(command, {"--size", "640x120", "--frames", "31"});
  ASSERT_EQ(a.width, 640);
  int differing = 0;
  int text_pixels = 0;
  for (int32_t y = 0; y < 99; ++y) {
    for (int32_t x = 20; x < 600; ++x) {
      if (a.at(x + 8, y)[0] > 100) ++text_pixels;
      for (int c = 0; c < 4; ++c) differing += a.at(x + 8, y)[c] != b.at(x, y)[c];
    }
  }
  EXPECT_GT(text_pixels, 200);
  EXPECT_EQ(differing, 0);
}

// Values at the ends of what a command can carry go through every layer (the asan build
// runs this under AddressSanitizer and UndefinedBehaviorSanitizer) and still give a picture.
TEST(RenderPixels, ExtremeCommandsStillRender) {
  const char* const commands[] = {
      "1 0 1 5 2147483646 2147483646 2147483646 3 0 35 Hello\n",
      "1 0 1 5 -2147483646 -2147483646 -2147483646 3 1 2147483646 Hello\n",
      "1 0 1 5 -100 -50 400 1 0 -2147483646 Hello\n",
      "1 0 1 5 0 0 0 1 1 23400 Hello\n",
      "0 1 1 5 7 -9 0 5 10 10 -500 1 1 100000 Hello Hello\n",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const Image image = render_image(command, {"--size", "320x200", "--frames", "3"});
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 200);
  }
}

// Glyphs of 60000 points in a band 100320 pixels wide: edges far longer than a 32-bit
// FreeType can take (it never returned on armhf). The frame finishes, and its pixels are
// exactly the committed ones on every build, 32-bit and 64-bit alike (remade like the
// goldens above, which allow small differences; this one allows none).
TEST(RenderPixels, HugeGlyphsFinishAndGiveTheSamePixelsOnEveryBuild) {
  const bool update = std::getenv("LB_UPDATE_GOLDEN") != nullptr;
  const std::string golden_path = std::string(LB_GOLDEN_DIR) + "/huge_glyphs_exact.png";
  const std::string out = update ? golden_path : work_dir() + "/huge_try.png";
  const RunResult run = render({"--time", "12:00", "--frames", "100", "--out", out},
                               "1 0 1 1 -100000 -19897 100320 3 0 60000 A\n");
  ASSERT_EQ(run.status, 0) << run.err;
  Image got, want;
  ASSERT_TRUE(read_png(out, &got));
  ASSERT_TRUE(read_png(golden_path, &want)) << golden_path;
  ASSERT_EQ(got.width, 1920);
  ASSERT_EQ(got.height, 1080);
  int64_t differing = 0, painted = 0;
  for (size_t i = 0; i < got.rgba.size(); i += 4) {
    differing += std::memcmp(&got.rgba[i], &want.rgba[i], 4) != 0 ? 1 : 0;
    painted += got.rgba[i + 3] != 0 ? 1 : 0;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(painted, 100000);  // a glyph's leg and the band, not an empty frame
}

// --- the command line

TEST(RenderCommandLine, OptionsFilesAndExitStatus) {
  const std::string dir = work_dir();
  const std::string commands_file = dir + "/render_commands.txt";
  std::ofstream(commands_file) << "1 1 0 1\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool one_error_line;
  } const cases[] = {
      {"unknown option", {"--colour", "red"}, 2, true},
      {"size without a value", {"--size"}, 2, true},
      {"size not WxH", {"--size", "640-480"}, 2, true},
      {"size zero", {"--size", "0x480"}, 2, true},
      {"size too big", {"--size", "20000x10"}, 2, true},
      {"time out of range", {"--time", "24:00"}, 2, true},
      {"time not HH:MM", {"--time", "1234"}, 2, true},
      {"frames zero", {"--frames", "0"}, 2, true},
      {"frames not a number", {"--frames", "ten"}, 2, true},
      {"unreadable file", {"no-such-commands.txt"}, 2, true},
      {"two files", {commands_file, commands_file}, 2, true},
      {"picture not writable", {"--out", dir + "/no-such-folder/x.png"}, 2, true},
      {"a commands file", {"--out", dir + "/from_file.png", commands_file}, 0, false},
      {"options with =", {"--size=320x200", "--out=" + dir + "/eq.png"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = render(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");  // the start-up line is lanternboard's alone
    if (c.one_error_line) {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(run.err.rfind("lanternboard-render: ", 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
  Image eq;
  ASSERT_TRUE(read_png(dir + "/eq.png", &eq));
  EXPECT_EQ(eq.width, 320);
  EXPECT_EQ(eq.height, 200);

  const RunResult help = render({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: lanternboard-render"), std::string::npos);
}

TEST(RenderCommandLine, DefaultsAndTheProtocolsMessages) {
  const std::string dir = work_dir();
  std::remove((dir + "/frame.png").c_str());
  // A rejected command reports as lanternboard does and the run goes on.
  const RunResult run = render({}, "7\n1 1 0 1\n", dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Failed to parse input: -2\nInput was: 7\n\n");
  Image image;
  ASSERT_TRUE(read_png(dir + "/frame.png", &image));
  EXPECT_EQ(image.width, 1920);
  EXPECT_EQ(image.height, 1080);
  EXPECT_FALSE(is_transparent(image.at(1900, 1070)));  // the clock, top right
}

TEST(RenderCommandLine, SurfaceOffGivesATransparentPicture) {
  for (const char* commands : {"1 1 0 1\n1 0 0\n", "1 1 0 1\n80\n"}) {
    SCOPED_TRACE(commands);
    const Image image = render_image(commands, {"--size", "64x48"});
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 48);
    for (size_t i = 3; i < image.rgba.size(); i += 4) ASSERT_EQ(image.rgba[i], 0) << i;
  }
}

TEST(RenderCommandLine, LongLinesArriveInReadSizedPieces) {
  // A 9000-byte line reaches lanternboard as a read of 8192 bytes and one of the rest.
  // The first read's text part is short of its stated length (-7); the rest is one token
  // of text, which reads as 0 and leaves the other switches missing (-5).
  std::string line = "1 0 1 8980 0 0 0 1 0 35 ";
  line += std::string(9000 - line.size() - 1, 'a');
  line += "\n";
  const RunResult run = render({"--size", "64x48", "--out", work_dir() + "/long.png"}, line);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Remaining data: 8168, emergency message len: 0, ticker len: 8980\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Failed to parse input: -7\n"), std::string::npos);
  EXPECT_NE(run.err.find("Failed to parse input: -5\n"), std::string::npos);
}

}  // namespace
