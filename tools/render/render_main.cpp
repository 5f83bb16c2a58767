// lanternboard-render: feeds commands, one line per read, through the very passes of
// lanternboard's main loop on a headless surface, and writes the chosen frame as a PNG.
//
// Each line, with its line feed, is one chunk, as if it had arrived in a read of its own.
// A line longer than one read (8192 bytes) reaches lanternboard in several reads, so here
// too it is fed in 8192-byte pieces, each parsed as a command of its own. Nothing sleeps:
// the pauses loop_pass asks for are skipped, and presenting is not paced.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/loop.h"
#include "app/overlays.h"
#include "display/display.h"
#include "drawkit/drawkit.h"
#include "vg/vg.h"

namespace {

constexpr const char* kUsage =
    "usage: lanternboard-render [--size WxH] [--time HH:MM] [--frames N] [--out FILE.png] "
    "[COMMANDS_FILE]\n"
    "  Feeds each line of COMMANDS_FILE (standard input when none is given) to lanternboard's\n"
    "  parse, apply and frame code as one read, and writes a PNG (un-premultiplied RGBA).\n"
    "  A line longer than 8192 bytes is fed in 8192-byte reads, as lanternboard reads it.\n"
    "  --size WxH    surface size that init reports (default 1920x1080)\n"
    "  --time HH:MM  local time the clock shows, 24-hour (default: the real local time)\n"
    "  --frames N    the N-th frame from the pass that takes the last command (default 1)\n"
    "  --out FILE    the PNG to write (default frame.png)\n";

constexpr int32_t kMaxSide = 16384;        // the largest surface the vg layer makes
constexpr int32_t kMaxFrames = 100000000;  // enough for any cycle; keeps N an int32

struct Options {
  int32_t width = 1920;
  int32_t height = 1080;
  bool fixed_time = false;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t frames = 1;
  const char* out = "frame.png";
  const char* commands = nullptr;  // null: standard input
};

int32_t fixed_hour = 0;
int32_t fixed_minute = 0;

bool fixed_clock(int32_t* hour24, int32_t* minute) {
  *hour24 = fixed_hour;
  *minute = fixed_minute;
  return true;
}

// Reads a decimal number of at most 9 digits from *p; advances *p past it.
bool read_digits(const char** p, int32_t* value) {
  int32_t v = 0;
  int32_t digits = 0;
  while (**p >= '0' && **p <= '9' && digits < 9) {
    v = v * 10 + (**p - '0');
    ++*p;
    ++digits;
  }
  *value = v;
  return digits > 0 && !(**p >= '0' && **p <= '9');
}

bool parse_size(const char* text, int32_t* width, int32_t* height) {
  const char* p = text;
  if (!read_digits(&p, width) || *p++ != 'x' || !read_digits(&p, height) || *p != '\0') return false;
  return *width >= 1 && *width <= kMaxSide && *height >= 1 && *height <= kMaxSide;
}

bool parse_time(const char* text, int32_t* hour, int32_t* minute) {
  const char* p = text;
  if (!read_digits(&p, hour) || *p++ != ':' || !read_digits(&p, minute) || *p != '\0') return false;
  return *hour <= 23 && *minute <= 59;
}

bool parse_frames(const char* text, int32_t* frames) {
  const char* p = text;
  return read_digits(&p, frames) && *p == '\0' && *frames >= 1 && *frames <= kMaxFrames;
}

// 0: parsed; 1: --help was asked for; 2: a bad option (its line already written).
int parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0) return 1;
    const char* names[] = {"--size", "--time", "--frames", "--out"};
    const char* name = nullptr;
    const char* value = nullptr;
    for (const char* n : names) {
      const size_t len = std::strlen(n);
      if (std::strncmp(arg, n, len) == 0 && (arg[len] == '\0' || arg[len] == '=')) {
        name = n;
        if (arg[len] == '=') {
          value = arg + len + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          std::fprintf(stderr, "lanternboard-render: %s needs a value (see --help)\n", n);
          return 2;
        }
      }
    }
    if (name == nullptr) {
      if (arg[0] == '-' && arg[1] != '\0') {
        std::fprintf(stderr, "lanternboard-render: unknown option '%s' (see --help)\n", arg);
        return 2;
      }
      if (options->commands != nullptr) {
        std::fprintf(stderr, "lanternboard-render: more than one commands file ('%s')\n", arg);
        return 2;
      }
      options->commands = arg;
      continue;
    }
    bool ok = true;
    if (std::strcmp(name, "--size") == 0) {
      ok = parse_size(value, &options->width, &options->height);
    } else if (std::strcmp(name, "--time") == 0) {
      ok = parse_time(value, &options->hour, &options->minute);
      options->fixed_time = true;
    } else if (std::strcmp(name, "--frames") == 0) {
      ok = parse_frames(value, &options->frames);
    } else {
      ok = value[0] != '\0';
      options->out = value;
    }
    if (!ok) {
      const char* wanted = std::strcmp(name, "--size") == 0   ? "WxH, each 1 to 16384"
                           : std::strcmp(name, "--time") == 0 ? "HH:MM, 00:00 to 23:59"
                           : std::strcmp(name, "--frames") == 0 ? "a whole number from 1"
                                                                : "a file name";
      std::fprintf(stderr, "lanternboard-render: bad value '%s' for %s: expected %s\n", value, name,
                   wanted);
      return 2;
    }
  }
  return 0;
}

// One read's worth of the input: up to and including the next line feed, but never more
// than one read's 8192 bytes. Returns the bytes taken (0 at the end of the input).
size_t next_chunk(FILE* input, char* chunk) {
  size_t length = 0;
  while (length < kReadSize) {
    const int c = std::getc(input);
    if (c == EOF) break;
    chunk[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  chunk[length] = '\0';
  return length;
}

char chunk[kReadSize + 1];
DisplayCommand command;
LoopState state;

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = parse_options(argc, argv, &options);
  if (parsed == 1) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parsed != 0) return 2;

  FILE* input = stdin;
  if (options.commands != nullptr) {
    input = std::fopen(options.commands, "rb");
    if (input == nullptr) {
      std::fprintf(stderr, "lanternboard-render: cannot read '%s': %s\n", options.commands,
                   std::strerror(errno));
      return 2;
    }
  }
  if (options.fixed_time) {
    fixed_hour = options.hour;
    fixed_minute = options.minute;
    set_clock_source(fixed_clock);
  }

  drawkit_use_output(display_headless());
  display_headless_set_size(options.width, options.height);
  display_headless_set_pacing(false);
  const LoopPlatform platform{init, finish, draw_frame};
  loop_start(&state, platform);

  // Each chunk goes through the same pass as in lanternboard; the pause it returns is
  // skipped. The pass of the last chunk draws frame 1, and N - 1 empty passes follow.
  size_t length = next_chunk(input, chunk);
  bool read_any = length > 0;
  while (length > 0) {
    loop_pass(&state, &command, chunk, length, platform);
    length = next_chunk(input, chunk);
  }
  const bool read_failed = std::ferror(input) != 0;
  if (input != stdin) std::fclose(input);
  if (read_failed) {
    std::fprintf(stderr, "lanternboard-render: cannot read '%s'\n",
                 options.commands != nullptr ? options.commands : "standard input");
    finish();
    return 2;
  }
  // Without any command the run still shows N frames of the idle surface.
  const int32_t empty_passes = read_any ? options.frames - 1 : options.frames;
  for (int32_t i = 0; i < empty_passes; ++i) {
    chunk[0] = '\0';
    loop_pass(&state, &command, chunk, 0, platform);
  }

  bool written;
  char reason[512];
  if (state.display_state == kDisplayOn) {
    int32_t width = 0;
    int32_t height = 0;
    const uint32_t* pixels = display_headless_last_frame(&width, &height);
    if (pixels == nullptr) {
      pixels = vg_surface_pixels();
      width = vg_surface_width();
      height = vg_surface_height();
    }
    written = write_png_saying(options.out, pixels, width, height, reason, sizeof reason);
  } else {
    // The surface is released: nothing is on the screen.
    const std::vector<uint32_t> transparent(
        static_cast<size_t>(state.screen_width) * static_cast<size_t>(state.screen_height), 0u);
    written = write_png_saying(options.out, transparent.data(), state.screen_width,
                               state.screen_height, reason, sizeof reason);
  }
  if (state.display_state == kDisplayOn) finish();
  if (!written) {
    std::fprintf(stderr, "lanternboard-render: %s\n", reason);
    return 2;
  }
  return 0;
}
