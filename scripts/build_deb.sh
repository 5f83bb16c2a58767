#!/usr/bin/env bash
# Builds the Debian packages for one architecture against this system's own libraries (the
# build roots of scripts/package.sh run it; so can a Debian machine directly):
# OUT/<package>_<version>[~TAG]_<arch>.deb for each package listed below, with Depends from
# dpkg-shlibdeps. A foreign architecture is cross-built with cmake/toolchain-<arch>.cmake
# (`scripts/deps.sh crossbuild`).
# Usage: scripts/build_deb.sh ARCH OUT [TAG]
# LB_MAINTAINER sets the Maintainer field, LB_JOBS the build's parallel jobs, LB_PKG_BUILD
# the build folders' prefix (default build/pkg: build/pkg-<release>-<arch>); timestamps come
# from SOURCE_DATE_EPOCH (default: the last commit), so a rebuild gives the same files.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
arch=$1 out=$2 tag=${3:-}

# Each package: packaging/deb/<name>.control.in (its fields, with @VERSION@, @ARCH@,
# @MAINTAINER@, @SIZE@, @DEPENDS@) and packaging/deb/<name>.files (its files). Every file
# that `cmake --install` puts in place belongs to exactly one of them.
packages=(lanternboard)
targets=(lanternboard lanternboard-program lanternboard-render lanternboard-mqtt)

native=$(dpkg --print-architecture)
cross=()
if [ "$arch" != "$native" ]; then
  [ -f "cmake/toolchain-$arch.cmake" ] || {
    echo "build_deb.sh: no cmake/toolchain-$arch.cmake for a cross build" >&2
    exit 2
  }
  cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake")
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
maintainer=${LB_MAINTAINER:-lanternboard developers <lanternboard@invalid>}
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")
# scripts/package.sh's roots build elsewhere (LB_PKG_BUILD), so that a build on the host
# of the same release never shares their build folder.
build="${LB_PKG_BUILD:-build/pkg}-$release-$arch"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLB_TESTS=OFF -DLB_BENCH=OFF \
  "${cross[@]}" >/dev/null
cmake --build "$build" -j "${LB_JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null
upstream=$(cat "$build/version.txt")
version=$upstream${tag:+~$tag}

# Everything installed, compressed as Debian ships it, in one folder; then each package's
# files moved from there into a folder laid out as debhelper's (debian/control, the files
# under debian/<package>/), which is what dpkg-shlibdeps reads.
stage="$build/stage"
all="$stage/all"
rm -rf "$stage"
mkdir -p "$all" "$stage/debian"
DESTDIR="$PWD/$all" cmake --install "$build" --prefix /usr --strip >/dev/null
# The fleet bridge's files are a component of their own (a plain install leaves them out).
DESTDIR="$PWD/$all" cmake --install "$build" --prefix /usr --strip --component mqtt >/dev/null
find "$all/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
find "$all/usr/share/doc" -type f -name 'README*.md' -exec gzip -9n {} +
for doc in "$all"/usr/share/doc/*/; do
  {
    cat packaging/deb/copyright.head
    # The font notice's text after its "License:" line, as a DEP-5 continuation.
    sed -n 's/^License: /License: /p' drawkit/fonts/LICENSE-DejaVu.txt
    sed '1,/^License: /d' drawkit/fonts/LICENSE-DejaVu.txt | sed 's/^$/./; s/^/ /'
  } > "$doc/copyright"
done

printf 'Source: lanternboard\n' > "$stage/debian/control"
for pkg in "${packages[@]}"; do
  printf '\nPackage: %s\nArchitecture: any\n' "$pkg" >> "$stage/debian/control"
  while read -r file; do
    mkdir -p "$(dirname "$stage/debian/$pkg/$file")"
    mv "$all/$file" "$stage/debian/$pkg/$file" ||
      { echo "build_deb.sh: $pkg: $file was not installed" >&2; exit 1; }
  done < <(grep -v '^#' "packaging/deb/$pkg.files" | grep .)
done
left=$(cd "$all" && find . -type f | sed 's|^\./||')
[ -z "$left" ] || { echo "build_deb.sh: installed but in no package: $left" >&2; exit 1; }

mkdir -p "$out"
for pkg in "${packages[@]}"; do
  root="$stage/debian/$pkg"
  mkdir -p "$root/DEBIAN"
  elves=()
  while IFS= read -r -d '' f; do
    case "$(head -c 4 "$f" | od -An -c | tr -d ' ')" in *ELF*) elves+=("debian/$pkg/${f#"$root/"}") ;; esac
  done < <(find "$root" -type f -print0)
  depends=
  if [ ${#elves[@]} -gt 0 ]; then
    depends=$(cd "$stage" && eval "$(dpkg-architecture -a"$arch" -s 2>/dev/null)" &&
      dpkg-shlibdeps -O "${elves[@]}" | sed -n 's/^shlibs:Depends=//p')
    [ -n "$depends" ] || { echo "build_deb.sh: dpkg-shlibdeps found no dependencies for $pkg on $arch" >&2; exit 1; }
  fi
  size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
  sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" "packaging/deb/$pkg.control.in" > "$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  [ ! -d "$root/usr/bin" ] || chmod 0755 "$root"/usr/bin/*
  for elf in "${elves[@]}"; do chmod 0755 "$stage/$elf"; done
  # Maintainer scripts (packaging/deb/<package>.postinst, ...), executable as dpkg wants them.
  for script in postinst prerm postrm; do
    [ ! -f "packaging/deb/$pkg.$script" ] || install -m 0755 "packaging/deb/$pkg.$script" "$root/DEBIAN/$script"
  done
  deb="$out/${pkg}_${version}_$arch.deb"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
done
