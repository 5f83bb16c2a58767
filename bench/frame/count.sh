#!/usr/bin/env bash
# Instructions and bytes written to the heap (where the surface is) per steady frame of
# bench_frame: 1920 x 1080, all three overlays, the ticker text moving by whole pixels.
#  1. amd64 under valgrind (callgrind instructions, DHAT bytes written): the 80-character
#     text against the same frames redrawn whole, then ticker texts of 10 to 8,000 characters
#     (the long ones parked so that text covers the whole band).
#  2. arm64 and armhf under qemu-user, instructions counted by the TCG plugin
#     bench/frame/insn_count.c, in Release cross builds (what a Pi installs) made here in
#     build/bench-arm64 and build/bench-armhf. Needs `scripts/deps.sh bench`; without
#     qemu-user or the cross compilers this part is skipped with a line saying so.
# Each figure is (run of N frames - run of 0 frames) / N, so start-up and the first whole
# frame drop out. N is LB_COUNT_FRAMES (default 100).
# Usage: bench/frame/count.sh [path/to/bench_frame]   (default: build/test/bench/frame/bench_frame)
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${1:-build/test/bench/frame/bench_frame}
frames=${LB_COUNT_FRAMES:-100}
lengths=(10 80 1000 5000 8000)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind" "$bench" --frames "$@" 2>&1 |
    sed -n 's/.*Collected : *//p'
}
heap_writes() {
  valgrind --tool=dhat --dhat-out-file="$scratch/dhat" "$bench" --frames "$@" 2>&1 |
    sed -n 's/.*Writes: *\([0-9,]*\) bytes.*/\1/p' | tr -d ,
}
# One steady frame's instructions and bytes: "instructions bytes".
per_frame() {
  local i0 i1 w0 w1
  i0=$(instructions 0 "$@")
  i1=$(instructions "$frames" "$@")
  w0=$(heap_writes 0 "$@")
  w1=$(heap_writes "$frames" "$@")
  echo "$(( (i1 - i0) / frames )) $(( (w1 - w0) / frames ))"
}

echo "amd64 (valgrind), $frames steady frames"
read -r di dw <<<"$(per_frame)"
read -r wi ww <<<"$(per_frame --whole)"
awk -v di="$di" -v dw="$dw" -v wi="$wi" -v ww="$ww" 'BEGIN {
  printf "  80 characters, damage only: %.3f M instructions, %.3f MB written\n", di / 1e6, dw / 1e6
  printf "  same frame redrawn whole:   %.3f M instructions, %.3f MB written\n", wi / 1e6, ww / 1e6
  printf "  damage/whole: instructions %.3f, bytes %.3f   (goals: <= 1.0 M instructions, <= 1 MB)\n",
         di / wi, dw / ww
}'
echo "  ticker text length: instructions and bytes per steady frame, times the 80's and the"
echo "  1,000's (from 1,000 characters on the text covers the whole band; the 80 cover 80 %)"
echo "  (goal: 5,000 and 8,000 <= 1.2 x the 80)"
for n in "${lengths[@]}"; do echo "$n $(per_frame --text "$n")"; done | awk '
  { n[NR] = $1; ins[NR] = $2; wr[NR] = $3
    if ($1 == 80) { i80 = $2; w80 = $3 }
    if ($1 == 1000) { i1k = $2; w1k = $3 } }
  END {
    for (k = 1; k <= NR; ++k)
      printf "  %5d characters: %7.3f M instructions (%.2f x, %.2f x), %6.3f MB written (%.2f x, %.2f x)\n",
             n[k], ins[k] / 1e6, ins[k] / i80, ins[k] / i1k, wr[k] / 1e6, wr[k] / w80, wr[k] / w1k
  }'

# --- ARM under qemu-user
have() { command -v "$1" >/dev/null 2>&1; }
if ! have qemu-aarch64 || ! have qemu-arm || ! have aarch64-linux-gnu-g++ ||
  ! have arm-linux-gnueabihf-g++; then
  echo "arm64/armhf counts skipped: qemu-user or the cross compilers are missing (scripts/deps.sh bench)"
  exit 0
fi
cc -shared -fPIC -O2 -Wall -o "$scratch/insn_count.so" bench/frame/insn_count.c
arm_lengths=(80 5000 8000)
declare -A arm
for arch in arm64 armhf; do
  dir=build/bench-$arch
  # Configured once; ninja configures again by itself when a CMakeLists.txt changes.
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DLB_TESTS=OFF >/dev/null
  fi
  cmake --build "$dir" -j "${LB_JOBS:-8}" --target bench_frame >/dev/null
  emulator=qemu-arm
  [ "$arch" = arm64 ] && emulator=qemu-aarch64
  for n in "${arm_lengths[@]}"; do
    counts=()
    for f in 0 "$frames"; do
      counts+=("$("$emulator" -plugin "$scratch/insn_count.so" "$dir/bench/frame/bench_frame" \
        --frames "$f" --text "$n" 2>&1 | sed -n 's/^instructions //p')")
    done
    if [ -z "${counts[0]}" ] || [ -z "${counts[1]}" ]; then
      echo "$emulator gave no count: it did not load bench/frame/insn_count.c's plugin" >&2
      exit 1
    fi
    arm[$arch,$n]=$(( (counts[1] - counts[0]) / frames ))
  done
done
echo "arm64 and armhf (qemu-user, counting plugin), $frames steady frames (goal: armhf <= 1.5 x arm64)"
for n in "${arm_lengths[@]}"; do
  awk -v n="$n" -v a="${arm[arm64,$n]}" -v h="${arm[armhf,$n]}" 'BEGIN {
    printf "  %5d characters: arm64 %7.3f M, armhf %7.3f M instructions; armhf/arm64 %.2f\n",
           n, a / 1e6, h / 1e6, h / a
  }'
done
