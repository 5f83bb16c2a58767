#!/usr/bin/env bash
# Builds and runs every test: the suite with warnings as errors, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the two fuzzers; the Debian packages for
# Debian 12 and 13 on amd64, arm64 and armhf, each built in a minimal root of its release,
# checked, and installed into a bare root of its release and architecture and run there;
# the suite built and run again in the Debian 13 root; and the suite cross-built for arm64
# and armhf run under qemu-user, with an ARMv6 compile check of our objects.
# LB_FUZZ_SECONDS (default 40) sets how long each fuzzer runs; LB_CROSS=0 leaves out
# everything ARM; LB_RELEASES=0 leaves out the release roots (the packages of both releases,
# their installs, the Debian 13 suite) and builds and checks one package for this machine
# instead.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)
cross=${LB_CROSS:-1}
releases=${LB_RELEASES:-1}
fuzz_seconds=${LB_FUZZ_SECONDS:-40}

timings=()
part_name=
part_start=0
part() {
  [ -z "$part_name" ] || timings+=("$(printf '%5d s  %s' $((SECONDS - part_start)) "$part_name")")
  part_name=$1
  part_start=$SECONDS
  [ -z "$1" ] || echo "== $1"
}
start_all=$SECONDS
mkdir -p build

part "install what the tests need"
modes=(test)
[ "$cross" = 0 ] || modes+=(cross)
[ "$releases" = 0 ] || modes+=(release)
scripts/deps.sh "${modes[@]}"
if [ "$cross" != 0 ] || [ "$releases" != 0 ]; then
  . scripts/roots.sh
  # Tests start built programs themselves, and ARM roots run theirs, so the kernel must
  # hand ARM binaries to qemu.
  lb_binfmt_enable
fi
arches=(amd64)
[ "$cross" = 0 ] || arches+=(arm64 armhf)

if [ "$releases" != 0 ]; then
  # The roots are made (or found) meanwhile: mostly downloads and, for ARM, qemu. Whoever
  # needs one first waits for it (scripts/roots.sh takes a lock per root).
  (
    for release in "${lb_releases[@]}"; do
      lb_root build "$release" amd64 >/dev/null &
      for arch in "${arches[@]}"; do lb_root install "$release" "$arch" >/dev/null & done
    done
    wait
  ) > build/roots-prepare.log 2>&1 &
fi

part "build and test (warnings as errors)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLB_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

part "build and test under ASan + UBSan"
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLB_WERROR=ON -DLB_SANITIZE=ON -DLB_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300

part "fuzz parse_input and whole passes with real drawing, ${fuzz_seconds} s side by side"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLB_FUZZ=ON -DLB_TESTS=OFF -DLB_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_parse_input fuzz_loop_frames
mkdir -p build/fuzz/corpus build/fuzz/corpus-frames
# Each fuzzer is one process on one core: the two run at once. -timeout: an input whose
# frames take longer than this many seconds is a finding.
build/fuzz/fuzz/fuzz_parse_input -max_len=8192 -max_total_time="$fuzz_seconds" \
  -print_final_stats=1 build/fuzz/corpus fuzz/seeds > build/fuzz/parse_input.log 2>&1 &
parse_pid=$!
build/fuzz/fuzz/fuzz_loop_frames -max_len=16384 -timeout=3 -max_total_time="$fuzz_seconds" \
  -print_final_stats=1 build/fuzz/corpus-frames fuzz/seeds-frames fuzz/seeds \
  > build/fuzz/loop_frames.log 2>&1 &
frames_pid=$!
fuzz_status=0
wait "$parse_pid" || fuzz_status=1
wait "$frames_pid" || fuzz_status=1
for log in build/fuzz/parse_input.log build/fuzz/loop_frames.log; do
  if [ "$fuzz_status" = 0 ]; then
    echo "$log:"; grep '^stat::' "$log" | sed 's/^/  /'
  else
    echo "$log:"; tail -n 60 "$log"
  fi
done
[ "$fuzz_status" = 0 ] || { echo "test.sh: a fuzzer found a fault (above)" >&2; exit 1; }

if [ "$releases" != 0 ]; then
  part "packages for Debian 12 and 13 (${arches[*]}), each built in its release's root"
  mapfile -t built < <(LB_JOBS="$jobs" scripts/package.sh all "${arches[@]}")
  printf '%s\n' "${built[@]}"
  debs=() python_deb=
  for deb in "${built[@]}"; do
    case "$deb" in *python3-lanternboard_*) python_deb=$deb ;; *) debs+=("$deb") ;; esac
  done
  scripts/check_package.sh "${debs[@]}"

  part "install each package into a bare root of its release and architecture, and run it"
  LB_RENDER=build/test/tools/render/lanternboard-render LB_PYTHON_DEB="$python_deb" \
    scripts/check_install.sh "${debs[@]}"

  part "build and test in the Debian 13 root (gcc, warnings as errors; clang build)"
  root=$(lb_root build trixie amd64)
  rm -rf build/trixie-scratch
  lb_root_run "$root" --scratch "$top/build/trixie-scratch" --bind "$top" -- \
    env JOBS="$jobs" /bin/bash -c '
      set -euo pipefail
      cd "$1"
      . /etc/os-release
      echo "in $PRETTY_NAME: $(g++ --version | head -n 1), $(clang++ --version | head -n 1)"
      cmake -S . -B build/trixie-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DLB_WERROR=ON -DLB_KMS_VM=OFF >/dev/null
      cmake --build build/trixie-test -j "$JOBS"
      ctest --test-dir build/trixie-test --output-on-failure -j "$JOBS" --timeout 300
      CC=clang CXX=clang++ cmake -S . -B build/trixie-clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DLB_WERROR=ON -DLB_KMS_VM=OFF >/dev/null
      cmake --build build/trixie-clang -j "$JOBS"' trixie-suite "$top"
  rm -rf build/trixie-scratch
else
  part "package for this machine"
  arch=$(dpkg --print-architecture)
  deb=$(LB_JOBS="$jobs" scripts/build_deb.sh "$arch" build/dist-local)
  scripts/check_package.sh "$deb"
fi

if [ "$cross" != 0 ]; then
  for arch in arm64 armhf; do
    part "cross-build for $arch, the suite under qemu-user"
    # Release: what a Pi installs, and without debug info it builds a third faster.
    cmake -S . -B "build/$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DLB_WERROR=ON -DLB_BENCH=OFF >/dev/null
    cmake --build "build/$arch" -j "$jobs"
    ctest --test-dir "build/$arch" --output-on-failure -j "$jobs" --timeout 300
  done
  part "ARMv6 (Pi 1, Zero): our objects compiled for ARMv6 with VFPv2"
  LB_JOBS="$jobs" scripts/check_armv6.sh
fi
part ""
echo "== times"
printf '%s\n' "${timings[@]}"
printf '%5d s  all\n' $((SECONDS - start_all))
