#!/usr/bin/env bash
# Builds lanternboard (installing what the build needs) and runs it; arguments are ignored,
# commands come on standard input as always.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLB_TESTS=OFF -DLB_BENCH=OFF >/dev/null
cmake --build build/release --target lanternboard lanternboard-render >/dev/null
exec build/release/bin/lanternboard
