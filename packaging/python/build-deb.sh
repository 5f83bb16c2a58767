#!/usr/bin/env bash
# Builds dist/python3-lanternboard_<version>_all.deb: the Python library for controllers
# (python/lanternboard) for Debian's python3, with the version of the CMake project.
# Usage: packaging/python/build-deb.sh [OUTPUT_FOLDER]   (default: dist)
# LB_MAINTAINER sets the package's Maintainer field.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$here/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$here"
umask 022

version=$(sed -n 's/^project(lanternboard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
library=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' python/lanternboard/__init__.py)
if [ -z "$version" ] || [ "$version" != "$library" ]; then
  echo "build-deb.sh: the CMake project's version ($version) and python/lanternboard's" \
    "__version__ ($library) differ" >&2
  exit 1
fi
command -v dpkg-deb >/dev/null || { echo "build-deb.sh: dpkg-deb is missing (dpkg)" >&2; exit 2; }
# Timestamps in the package come from the last commit, so a rebuild gives the same files.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
maintainer=${LB_MAINTAINER:-lanternboard developers <lanternboard@invalid>}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/python3-lanternboard
package=python3-lanternboard
lib=$root/usr/lib/python3/dist-packages
doc=$root/usr/share/doc/$package
mkdir -p "$root/DEBIAN" "$lib/lanternboard" "$lib/lanternboard-$version.dist-info" "$doc"
install -m 0644 python/lanternboard/*.py "$lib/lanternboard/"
# So that pip and importlib.metadata see the installed library as what it is.
printf 'Metadata-Version: 2.1\nName: lanternboard\nVersion: %s\nRequires-Python: >=3.11\n' \
  "$version" > "$lib/lanternboard-$version.dist-info/METADATA"
printf 'debian\n' > "$lib/lanternboard-$version.dist-info/INSTALLER"
gzip -9n < python/README.md > "$doc/README.md.gz"
cat > "$doc/copyright" <<'END'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: lanternboard

Files: *
Copyright: the lanternboard developers
License: unspecified
 No licence for lanternboard's own code has been stated yet.
END

# Byte-compiled on the machine it is installed on, and those files removed with it, as
# Debian's Python packages do.
cat > "$root/DEBIAN/postinst" <<'END'
#!/bin/sh
set -e
if [ "$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
  py3compile -p python3-lanternboard
fi
END
cat > "$root/DEBIAN/prerm" <<'END'
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
  py3clean -p python3-lanternboard
else
  rm -rf /usr/lib/python3/dist-packages/lanternboard/__pycache__
fi
END

size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<END
Package: $package
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $size
Depends: python3 (>= 3.11)
Recommends: lanternboard (>= $version)
Section: python
Priority: optional
Description: Python library to steer the lanternboard overlay renderer
 Starts lanternboard as a child process and steers it: an emergency message,
 a clock and a ticker, the surface off and on, every refusal raised with the
 protocol's code. Pictures in the JSON form of the MQTT bridge are taken too.
END
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb="$out/${package}_${version}_all.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
