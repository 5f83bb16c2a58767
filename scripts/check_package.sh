#!/usr/bin/env bash
# Checks a package that scripts/package.sh built for this machine: its fields, its exact
# list of files, its man pages, and that the programs unpacked from it run.
# Usage: scripts/check_package.sh dist/lanternboard_<version>_<arch>.deb
set -euo pipefail
deb=$1
fail() {
  echo "check_package.sh: $deb: $*" >&2
  exit 1
}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = lanternboard ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
case "$deb" in *"_$(field Version)_"*) ;; *) fail "Version '$(field Version)' is not the one in the file name" ;; esac
depends=$(field Depends)
for lib in libc6 libstdc++6 libfreetype6 libpng16-16 libxcb1 libxcb-shm0 libxcb-shape0 libxcb-randr0 \
  libxcb-xfixes0 libwayland-client0 libdrm2; do
  # Each library once, as a whole name in the comma-separated list.
  echo "$depends" | tr ',' '\n' | awk '{print $1}' | grep -Fxq "$lib" || fail "Depends lacks $lib: $depends"
done

expected="./usr/bin/lanternboard
./usr/bin/lanternboard-render
./usr/libexec/lanternboard/lanternboard-program
./usr/share/doc/lanternboard/LICENSE-DejaVu.txt
./usr/share/doc/lanternboard/README.md.gz
./usr/share/doc/lanternboard/copyright
./usr/share/man/man1/lanternboard-render.1.gz
./usr/share/man/man1/lanternboard.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "files differ from the expected list:"$'\n'"$files"
dpkg-deb -c "$deb" | awk '{print $2}' | grep -vqx 'root/root' && fail "a file not owned by root"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  zcat "$page" | grep -q "$(field Version)" || fail "$(basename "$page") does not carry the version"
done

# The programs as installed: lanternboard-render draws a clock, lanternboard starts and
# stops on SIGTERM with status 0.
echo "1 1 0 1" | env -u DISPLAY "$root/usr/bin/lanternboard-render" --size 64x48 --time 12:34 \
  --out "$root/clock.png" || fail "lanternboard-render failed"
[ "$(head -c 8 "$root/clock.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "lanternboard-render wrote no PNG"
mkfifo "$root/in"
env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/lanternboard" < "$root/in" > "$root/out" &
pid=$!
exec 3> "$root/in"
for _ in $(seq 50); do
  [ -s "$root/out" ] && break
  sleep 0.1
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
exec 3>&-
[ "$status" -eq 0 ] || fail "lanternboard exited with $status on SIGTERM"
[ "$(cat "$root/out")" = "Started the lanternboard process" ] || fail "no start-up line"
echo "$deb: fields, files, man pages and both programs are in order"
