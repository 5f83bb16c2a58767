#!/usr/bin/env bash
# Builds and runs every test: the suite with warnings as errors, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the two fuzzers, and the Debian package.
# LB_FUZZ_SECONDS (default 40) sets how long each fuzzer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

echo "== build and test (warnings as errors)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLB_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== build and test under ASan + UBSan"
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLB_WERROR=ON -DLB_SANITIZE=ON -DLB_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== fuzz parse_input for ${LB_FUZZ_SECONDS:-40} s"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLB_FUZZ=ON -DLB_TESTS=OFF -DLB_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_parse_input fuzz_loop_frames
mkdir -p build/fuzz/corpus
build/fuzz/fuzz/fuzz_parse_input -max_len=8192 -max_total_time="${LB_FUZZ_SECONDS:-40}" \
  -print_final_stats=1 build/fuzz/corpus fuzz/seeds

echo "== fuzz whole passes with real drawing for ${LB_FUZZ_SECONDS:-40} s"
# -timeout: an input whose frames take longer than this many seconds is a finding.
mkdir -p build/fuzz/corpus-frames
build/fuzz/fuzz/fuzz_loop_frames -max_len=16384 -timeout=3 -max_total_time="${LB_FUZZ_SECONDS:-40}" \
  -print_final_stats=1 build/fuzz/corpus-frames fuzz/seeds-frames fuzz/seeds

echo "== package"
arch=$(dpkg --print-architecture)
LB_JOBS="$jobs" scripts/package.sh "$arch"
scripts/check_package.sh "dist/lanternboard_$(cat "build/pkg-$arch/version.txt")_$arch.deb"
