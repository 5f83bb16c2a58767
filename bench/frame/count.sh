#!/usr/bin/env bash
# Instructions (valgrind's callgrind) and bytes written to the heap, where the surface is
# (valgrind's DHAT), per steady frame of bench_frame: 1920 x 1080, all three overlays, an
# 80-character ticker text. Each figure is (run of N frames - run of 0 frames) / N, so
# start-up and the first whole frame drop out; the same for frames forced to redraw whole,
# which is how every frame was drawn before the damage tracking.
# Usage: bench/frame/count.sh [path/to/bench_frame]   (default: build/test/bench/frame/bench_frame)
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${1:-build/test/bench/frame/bench_frame}
frames=100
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

for mode in damage whole; do
  extra=()
  if [ "$mode" = whole ]; then extra=(--whole); fi
  i0=$(instructions 0 "${extra[@]}")
  i1=$(instructions "$frames" "${extra[@]}")
  w0=$(heap_writes 0 "${extra[@]}")
  w1=$(heap_writes "$frames" "${extra[@]}")
  echo "$mode $(( (i1 - i0) / frames )) $(( (w1 - w0) / frames ))"
done | awk '
  { ins[$1] = $2; wr[$1] = $3 }
  END {
    printf "steady frame, damage only: %.3f M instructions, %.3f MB written\n", ins["damage"] / 1e6, wr["damage"] / 1e6
    printf "same frame redrawn whole:  %.3f M instructions, %.3f MB written\n", ins["whole"] / 1e6, wr["whole"] / 1e6
    printf "damage/whole: instructions %.3f, bytes %.3f   (goals: <= 1.0 M instructions, <= 1 MB)\n",
           ins["damage"] / ins["whole"], wr["damage"] / wr["whole"]
  }'
