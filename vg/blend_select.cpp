// Which source-over kernel vgDrawPath uses. On 32-bit ARM the NEON one where the CPU has
// NEON (asked once, of the kernel's hardware capability bits); elsewhere the portable one,
// whose vector code the compiler already turns into SSE2 or NEON for the target's baseline.
#include "vg/internal.h"

#if LB_VG_NEON_DISPATCH
#include <sys/auxv.h>
#include <asm/hwcap.h>
#endif

namespace vgi {

#if LB_VG_NEON_DISPATCH
namespace {
const bool kCpuHasNeon = (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
}  // namespace
bool neon_blend = kCpuHasNeon;
#endif

}  // namespace vgi

const char* vg_blend_kernel(bool portable) {
#if LB_VG_NEON_DISPATCH
  vgi::neon_blend = !portable && vgi::kCpuHasNeon;
  return vgi::neon_blend ? "neon" : "portable";
#else
  (void)portable;
  return "portable";
#endif
}
