#!/usr/bin/env bash
# Builds the Debian packages dist/lanternboard_<version>_<arch>.deb: both programs, their
# man pages, the README and the copyright notes, with Depends found by dpkg-shlibdeps
# from what the programs link.
# Usage: scripts/package.sh [amd64|arm64|armhf ...]   (default: this machine's architecture)
# LB_MAINTAINER sets the package's Maintainer field.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

native=$(dpkg --print-architecture)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=("$native")
for arch in "${arches[@]}"; do
  case "$arch" in
    amd64 | arm64 | armhf) ;;
    *) echo "package.sh: unknown architecture '$arch' (amd64, arm64 or armhf)" >&2; exit 2 ;;
  esac
  if [ "$arch" != "$native" ] && [ ! -f "cmake/toolchain-$arch.cmake" ]; then
    echo "package.sh: cannot build for $arch here: cmake/toolchain-$arch.cmake is missing" \
      "(cross builds need it and 'scripts/deps.sh cross')" >&2
    exit 2
  fi
done

scripts/deps.sh run
# Timestamps in the package come from the last commit, so a rebuild gives the same files.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
maintainer=${LB_MAINTAINER:-lanternboard developers <lanternboard@invalid>}
mkdir -p dist

for arch in "${arches[@]}"; do
  build="build/pkg-$arch"
  cross=()
  if [ "$arch" != "$native" ]; then
    scripts/deps.sh cross
    cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake")
  fi
  echo "== package for $arch"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLB_TESTS=OFF -DLB_BENCH=OFF \
    "${cross[@]}" >/dev/null
  cmake --build "$build" -j "${LB_JOBS:-$(nproc)}" --target lanternboard lanternboard-render
  version=$(cat "$build/version.txt")

  # dpkg-shlibdeps works in a folder laid out as debhelper's: debian/control, and the
  # package's files under debian/<package>/.
  stage="$build/stage"
  root="$stage/debian/lanternboard"
  rm -rf "$stage"
  mkdir -p "$root/DEBIAN"
  printf 'Source: lanternboard\n\nPackage: lanternboard\nArchitecture: any\n' > "$stage/debian/control"
  DESTDIR="$PWD/$root" cmake --install "$build" --prefix /usr --strip >/dev/null

  doc="$root/usr/share/doc/lanternboard"
  gzip -9n "$root"/usr/share/man/man1/*.1 "$doc/README.md"
  {
    cat packaging/deb/copyright.head
    # The notice's text after its "License:" line, as a DEP-5 continuation.
    sed -n 's/^License: /License: /p' drawkit/fonts/LICENSE-DejaVu.txt
    sed '1,/^License: /d' drawkit/fonts/LICENSE-DejaVu.txt | sed 's/^$/./; s/^/ /'
  } > "$doc/copyright"

  depends=$(cd "$stage" && eval "$(dpkg-architecture -a"$arch" -s 2>/dev/null)" &&
    dpkg-shlibdeps -O debian/lanternboard/usr/libexec/lanternboard/lanternboard-program \
      debian/lanternboard/usr/bin/lanternboard-render |
    sed -n 's/^shlibs:Depends=//p')
  if [ -z "$depends" ]; then
    echo "package.sh: dpkg-shlibdeps found no dependencies for $arch" >&2
    exit 1
  fi
  size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
  sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" packaging/deb/control.in > "$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  chmod 0755 "$root"/usr/bin/* "$root"/usr/libexec/lanternboard/lanternboard-program

  deb="dist/lanternboard_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
done
