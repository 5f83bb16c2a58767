#!/usr/bin/env bash
# Builds lanternboard-render (installing what the build needs) and runs it with the given
# arguments: a PNG of what a sequence of commands puts on the screen.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh" run
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLB_TESTS=OFF -DLB_BENCH=OFF >/dev/null
cmake --build "$top/build/release" --target lanternboard-render >/dev/null
exec "$top/build/release/tools/render/lanternboard-render" "$@"
