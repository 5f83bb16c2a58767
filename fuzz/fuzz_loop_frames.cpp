// Feeds arbitrary bytes through whole passes of the loop with real drawing: the real kit on
// a small unpaced headless surface, so that every command the parser accepts is also laid
// out, rasterized and presented. Run with a per-input time limit (-timeout=): an input
// whose frames take too long is a finding, as is any crash or an End that ends the process.
//
// The input is a series of reads in the form fuzz_parse_input uses (fuzz_reads.h: two bytes
// of length, up to 8192, then that many bytes), so the two fuzzers share seeds. After the last read a
// few empty passes let a ticker move.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/loop.h"
#include "app/overlays.h"
#include "display/display.h"
#include "drawkit/drawkit.h"
#include "fuzz/fuzz_reads.h"

namespace {

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;
constexpr int32_t kMaxReads = 64;     // passes per input, so one input stays quick
constexpr int32_t kTrailingPasses = 3;

char chunk[kReadSize + 1];
DisplayCommand command;
LoopState state;

// A fixed time, so that an input draws the same frames on every run.
bool fixed_clock(int32_t* hour24, int32_t* minute) {
  *hour24 = 12;
  *minute = 34;
  return true;
}

// Opening the surface (a FreeType library, 1404 glyph paths) costs far more than a small
// frame, so an input starts on the surface the previous one left open, as start-up would
// have made it: every frame clears the whole surface first, so nothing of the previous
// input shows. Commands of the input still close and open it for real.
bool surface_open = false;
void open_surface(int32_t* width, int32_t* height) {
  init(width, height);
  surface_open = true;
}
void close_surface() {
  finish();
  surface_open = false;
}
void start_surface(int32_t* width, int32_t* height) {
  if (!surface_open) {
    open_surface(width, height);
    return;
  }
  *width = kWidth;
  *height = kHeight;
}
const LoopPlatform platform{open_surface, close_surface, draw_frame};
const LoopPlatform start_platform{start_surface, close_surface, draw_frame};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drawkit_use_output(display_headless());
  display_headless_set_size(kWidth, kHeight);
  display_headless_set_pacing(false);
  set_clock_source(fixed_clock);
  quiet_stderr();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::memset(&command, 0, sizeof command);
  loop_start(&state, start_platform);
  size_t at = 0;
  for (int32_t reads = 0; at < size && reads < kMaxReads; ++reads) {
    const size_t length = next_read(data, size, &at, chunk);
    loop_pass(&state, &command, chunk, length, platform);
  }
  for (int32_t i = 0; i < kTrailingPasses; ++i) {
    chunk[0] = '\0';
    loop_pass(&state, &command, chunk, 0, platform);
  }
  return 0;
}
