#!/usr/bin/env bash
# Builds the Debian packages the way Debian ships: one per release and architecture, each
# built against its own release's libraries in a minimal root of that release
# (scripts/roots.sh; ARM cross-built there), Depends from that release's dpkg-shlibdeps:
#   dist/<release>/lanternboard_<version>~<tag>_<arch>.deb
# release bookworm (Debian 12, tag deb12) or trixie (Debian 13, tag deb13); arch amd64,
# arm64 or armhf. The tag makes a Debian 13 package newer than the Debian 12 one of the
# same version, so an upgraded system takes it. Also the Python library's package, one for
# every release and architecture: dist/python3-lanternboard_<version>_all.deb.
# Usage: scripts/package.sh                  (all six)
#        scripts/package.sh RELEASE [ARCH...] (one release, or `all` for both; default
#                                              arch: all three)
# LB_MAINTAINER sets the Maintainer field, LB_JOBS the parallel jobs of each build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/roots.sh

releases=("${lb_releases[@]}")
arches=("${lb_arches[@]}")
if [ $# -gt 0 ] && [ "$1" = all ]; then
  shift
  [ $# -eq 0 ] || arches=("$@")
elif [ $# -gt 0 ]; then
  lb_release_tag "$1" >/dev/null || {
    echo "package.sh: unknown release '$1' (${lb_releases[*]})" >&2
    exit 2
  }
  releases=("$1")
  shift
  [ $# -eq 0 ] || arches=("$@")
fi
for arch in "${arches[@]}"; do
  case " ${lb_arches[*]} " in
    *" $arch "*) ;;
    *) echo "package.sh: unknown architecture '$arch' (${lb_arches[*]})" >&2; exit 2 ;;
  esac
done

scripts/deps.sh release
top=$PWD
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
jobs=${LB_JOBS:-$(nproc)}

# One release: its build root (made or reused), then each architecture built in it.
package_release() {
  local release=$1 root
  root=$(lb_root build "$release" amd64)
  mkdir -p "dist/$release"
  lb_root_run "$root" --bind "$top" -- env SOURCE_DATE_EPOCH="$epoch" LB_JOBS="$jobs" \
    LB_PKG_BUILD=build/root-pkg \
    LB_MAINTAINER="${LB_MAINTAINER:-}" /bin/bash -c '
      set -e
      cd "$1"; out=$2; tag=$3; shift 3
      [ -n "$LB_MAINTAINER" ] || unset LB_MAINTAINER
      for arch in "$@"; do scripts/build_deb.sh "$arch" "$out" "$tag"; done' \
    build-debs "$top" "dist/$release" "$(lb_release_tag "$release")" "${arches[@]}"
}

# The releases side by side: each build is mostly one compiler at a time per file, and the
# roots, when they must be made, mostly wait on downloads and qemu.
mkdir -p build
pids=()
for release in "${releases[@]}"; do
  package_release "$release" > "build/package-$release.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    grep '\.deb$' "build/package-${releases[$i]}.log"
  else
    echo "package.sh: the ${releases[$i]} packages failed:" >&2
    tail -n 40 "build/package-${releases[$i]}.log" >&2
    status=1
  fi
done
packaging/python/build-deb.sh dist || status=1
exit $status
