// What a running ticker costs the compositor: sway's CPU time (from /proc) while the Wayland
// output presents a moving band at 1920 x 1080, once with the band's rows as damage
// (1920 x 99, what the damage helper hands over for a ticker) and once with the whole
// surface as damage, over a fullscreen window as a video player would be. Each run presents
// as fast as frame callbacks allow for the same wall time; the figures are printed per
// frame and as the ratio of the two.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/wayland.h"
#include "tests/support/process.h"  // process_cpu_seconds
#include "tests/wayland/compositor.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBandTop = 900;
constexpr int kBandHeight = 99;
constexpr double kSeconds = 4.0;

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Run {
  double compositor_cpu = 0;
  double our_cpu = 0;
  double wall = 0;
  long frames = 0;
};

// A ticker's frame: the band translucent black with a bright stripe that moves 4 pixels a
// frame, everything else transparent (and unchanged after the first frame).
void draw_band(std::vector<uint32_t>* surface, long frame) {
  const int stripe = static_cast<int>((frame * 4) % kWidth);
  for (int y = kBandTop; y < kBandTop + kBandHeight; ++y) {
    uint32_t* row = surface->data() + static_cast<size_t>(y) * kWidth;
    for (int x = 0; x < kWidth; ++x) row[x] = 0xb3000000u;
    for (int x = stripe; x < stripe + 40 && x < kWidth; ++x) row[x] = 0xffffffffu;
  }
}

bool measure(const DisplayOutput* output, pid_t compositor, bool whole, Run* run) {
  int32_t width = 0, height = 0;
  if (!output->open(&width, &height) || width != kWidth || height != kHeight) return false;
  std::vector<uint32_t> surface(static_cast<size_t>(kWidth) * kHeight, 0);
  draw_band(&surface, 0);
  if (!display_present_whole(output, surface.data(), kWidth, kHeight)) return false;
  const DisplayRect band{0, kBandTop, kWidth, kBandHeight};
  const DisplayRect all = display_whole(kWidth, kHeight);
  const double cpu0 = process_cpu_seconds(compositor);
  const double own0 = own_cpu_seconds();
  const double t0 = wall_seconds();
  long frames = 0;
  while (wall_seconds() - t0 < kSeconds) {
    draw_band(&surface, ++frames);
    if (!output->present(surface.data(), kWidth, kHeight, whole ? &all : &band, 1)) return false;
  }
  run->wall = wall_seconds() - t0;
  run->compositor_cpu = process_cpu_seconds(compositor) - cpu0;
  run->our_cpu = own_cpu_seconds() - own0;
  run->frames = frames;
  output->close();
  return true;
}

void print(const char* what, const Run& r) {
  std::printf("%-22s %5ld frames in %.2f s (%.1f/s); sway %.3f s cpu = %.1f %% of a core, "
              "%.3f ms a frame; lanternboard's output %.3f ms a frame\n",
              what, r.frames, r.wall, r.frames / r.wall, r.compositor_cpu,
              100.0 * r.compositor_cpu / r.wall, 1000.0 * r.compositor_cpu / r.frames,
              1000.0 * r.our_cpu / r.frames);
}

}  // namespace

int main() {
  for (const char* program : {"sway"}) {
    if (!program_on_path(program)) {
      std::printf("%s is not installed (Debian: sway); nothing measured\n", program);
      return 0;
    }
  }
  Compositor sway;
  std::string why;
  if (!start_sway(&sway, kWidth, kHeight, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  use_compositor(sway);
  int status = 1;
  {
    TestWindow window;
    if (!window.open(kWidth, kHeight, 0x204060, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
    } else {
      Run band, whole;
      const DisplayOutput* output = display_wayland();
      if (measure(output, sway.process.pid, false, &band) &&
          measure(output, sway.process.pid, true, &whole)) {
        std::printf("Compositor CPU with a moving ticker band, %d x %d, sway headless (pixman):\n",
                    kWidth, kHeight);
        print("band damage 1920x99", band);
        print("whole-surface damage", whole);
        std::printf("sway cpu per frame, whole / band: %.2f\n",
                    (whole.compositor_cpu / whole.frames) / (band.compositor_cpu / band.frames));
        status = 0;
      } else {
        std::fputs("the Wayland output failed during the run\n", stderr);
      }
    }
  }
  stop_compositor(&sway);
  return status;
}
