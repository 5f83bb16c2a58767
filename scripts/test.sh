#!/usr/bin/env bash
# Builds and runs every test: the suite with warnings as errors, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the two fuzzers, the Debian package, and
# the suite cross-built for arm64 and armhf run under qemu-user.
# LB_FUZZ_SECONDS (default 40) sets how long each fuzzer runs; LB_CROSS=0 leaves out the
# ARM builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

echo "== build and test (warnings as errors)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLB_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

echo "== build and test under ASan + UBSan"
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLB_WERROR=ON -DLB_SANITIZE=ON -DLB_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300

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

if [ "${LB_CROSS:-1}" != 0 ]; then
  echo "== cross-build for arm64 and armhf, the suite under qemu-user"
  start=$SECONDS
  scripts/deps.sh cross
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  # Tests start built programs themselves, so the kernel must hand ARM binaries to qemu.
  if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
    "${sudo[@]}" mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  for emulator in qemu-aarch64 qemu-arm; do "${sudo[@]}" update-binfmts --enable "$emulator"; done
  echo "installing and enabling: $((SECONDS - start)) s"
  for arch in arm64 armhf; do
    start=$SECONDS
    # Release: what a Pi installs, and without debug info it builds a third faster.
    cmake -S . -B "build/$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DLB_WERROR=ON -DLB_BENCH=OFF >/dev/null
    cmake --build "build/$arch" -j "$jobs"
    ctest --test-dir "build/$arch" --output-on-failure -j "$jobs" --timeout 300
    echo "$arch: built and tested in $((SECONDS - start)) s"
  done
fi
