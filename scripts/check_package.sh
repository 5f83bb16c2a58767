#!/usr/bin/env bash
# Checks a package that scripts/package.sh built, without installing it: its fields, its
# exact list of files (packaging/deb/<package>.files), its owners and its man pages.
# Whether it installs and runs on its release is scripts/check_install.sh's part.
# Usage: scripts/check_package.sh dist/<release>/<package>_<version>_<arch>.deb...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
for deb in "$@"; do
  fail() {
    echo "check_package.sh: $deb: $*" >&2
    exit 1
  }
  field() { dpkg-deb -f "$deb" "$1"; }
  pkg=$(field Package)
  [ -f "$top/packaging/deb/$pkg.files" ] || fail "Package '$pkg' is none of packaging/deb/*.files"
  [ "$(basename "$deb")" = "${pkg}_$(field Version)_$(field Architecture).deb" ] ||
    fail "file name is not <Package>_<Version>_<Architecture>.deb of its fields"
  upstream=$(field Version)
  upstream=${upstream%%~*}

  # Every library the programs link is a dependency, each once, as a whole name in the
  # comma-separated list; Debian 13 renamed some for its 64-bit time_t (a t64 suffix).
  if [ "$pkg" = lanternboard ]; then
    depends=$(field Depends | tr ',' '\n' | awk '{print $1}')
    for lib in libc6 libstdc++6 libfreetype6 libpng16-16 libxcb1 libxcb-shm0 libxcb-shape0 \
      libxcb-randr0 libxcb-xfixes0 libwayland-client0 libdrm2 libmosquitto1; do
      [ "$(echo "$depends" | grep -Fxc -e "$lib" -e "${lib}t64")" = 1 ] || fail "Depends lacks $lib: $(field Depends)"
    done
  fi

  expected=$(grep -v '^#' "$top/packaging/deb/$pkg.files" | grep . | sed 's|^|./|' | LC_ALL=C sort)
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
  [ "$files" = "$expected" ] || fail "files differ from packaging/deb/$pkg.files:"$'\n'"$(diff <(echo "$expected") <(echo "$files") || true)"
  ! dpkg-deb -c "$deb" | awk '{print $2}' | grep -vqx 'root/root' || fail "a file not owned by root"

  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root"
  for page in "$root"/usr/share/man/man*/*.gz; do
    [ -e "$page" ] || continue
    warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
    zcat "$page" | grep -q "$upstream" || fail "$(basename "$page") does not carry the version $upstream"
  done
  rm -rf "$root"
  echo "$deb: fields, files and man pages are in order"
done
