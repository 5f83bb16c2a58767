#!/usr/bin/env bash
# Compiles our objects for ARMv6 with VFPv2 in ARM state (Raspberry Pi 1, Zero, Zero W;
# cmake/toolchain-armv6.cmake, with Debian's armhf cross compilers from `scripts/deps.sh
# cross`), warnings as errors, and reads what each object file records that it needs: ARMv6
# at most, no Thumb-2, VFPv2 at most and no NEON, except in the NEON kernel, which runs only
# where the kernel reports NEON.
# Usage: scripts/check_armv6.sh [BUILD_DIR]   (default build/armv6)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/armv6}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armv6.cmake \
  -DCMAKE_BUILD_TYPE=Release -DLB_WERROR=ON -DLB_TESTS=OFF -DLB_BENCH=OFF >/dev/null
cmake --build "$build" -j "${LB_JOBS:-$(nproc)}" --target lanternboard lanternboard-render >/dev/null
mapfile -t objects < <(find "$build" -name '*.o' | LC_ALL=C sort)
[ ${#objects[@]} -gt 0 ] || { echo "check_armv6.sh: no objects in $build" >&2; exit 1; }
bad=0
for o in "${objects[@]}"; do
  attrs=$(arm-linux-gnueabihf-readelf -A "$o")
  tag() { echo "$attrs" | sed -n "s/^ *Tag_$1: //p"; }
  problem=
  case "$(tag CPU_arch)" in v4 | v4T | v5T | v5TE | v5TEJ | v6 | v6KZ | v6K) ;; *) problem+=" CPU $(tag CPU_arch)" ;; esac
  case "$(tag THUMB_ISA_use)" in "" | Thumb-1) ;; *) problem+=" $(tag THUMB_ISA_use)" ;; esac
  if [ "$(basename "$o")" != blend_neon.cpp.o ]; then
    case "$(tag FP_arch)" in "" | VFPv1 | VFPv2) ;; *) problem+=" FP $(tag FP_arch)" ;; esac
    [ -z "$(tag Advanced_SIMD_arch)" ] || problem+=" SIMD $(tag Advanced_SIMD_arch)"
  fi
  if [ -n "$problem" ]; then
    echo "check_armv6.sh: ${o#"$build/"} needs more than ARMv6 with VFPv2:$problem" >&2
    bad=1
  fi
done
[ "$bad" = 0 ] || exit 1
echo "ARMv6: ${#objects[@]} objects built, none needs more than ARMv6 with VFPv2 (NEON only in the guarded kernel)"
