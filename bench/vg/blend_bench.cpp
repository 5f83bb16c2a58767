// The source-over kernels side by side: the ticker band's translucent fill (1920 x 99 at
// alpha 0.7, the widest blend of a frame) over a 1920 x 1080 surface, drawn again and again
// by the kernel this CPU gets (NEON on 32-bit ARM that has it) and by the portable one.
// Prints the median time of each and their ratio; asserts nothing. Under qemu-user the
// figures are emulated time, which says little about a real CPU beyond the ratio's sign.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "vg/vg.h"

namespace {

constexpr VGint kW = 1920;
constexpr VGint kH = 1080;
constexpr int kRounds = 31;
constexpr int kFillsPerRound = 20;

double median_fill_us(VGPath band) {
  std::vector<double> us;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kFillsPerRound; ++k) vgDrawPath(band, VG_FILL_PATH);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    us.push_back(took.count() / kFillsPerRound);
  }
  std::nth_element(us.begin(), us.begin() + kRounds / 2, us.end());
  return us[kRounds / 2];
}

}  // namespace

int main() {
  if (!vg_context_create(kW, kH)) {
    std::fprintf(stderr, "bench_vg_blend: no %dx%d surface\n", kW, kH);
    return 1;
  }
  const VGPaint paint = vgCreatePaint();
  const VGfloat black[4] = {0, 0, 0, 0.7f};
  vgSetParameterfv(paint, VG_PAINT_COLOR, 4, black);
  vgSetPaint(paint, VG_FILL_PATH);
  const VGPath band = vgCreatePath(0, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
  vguRect(band, 0, 40, 1920, 99);
  const VGfloat clear[4] = {0.2f, 0.5f, 0.9f, 0.6f};
  vgSetfv(VG_CLEAR_COLOR, 4, clear);
  vgClear(0, 0, kW, kH);

  const char* fastest = vg_blend_kernel(false);
  median_fill_us(band);  // warm-up
  const double fast = median_fill_us(band);
  vg_blend_kernel(true);
  const double portable = median_fill_us(band);
  vg_blend_kernel(false);
  std::printf("band fill 1920x99, alpha 0.7: %s %.1f us, portable %.1f us, %s/portable %.3f\n", fastest, fast,
              portable, fastest, fast / portable);
  vg_context_destroy();
  return 0;
}
