# Sourced by scripts/package.sh and scripts/check_install.sh: minimal Debian roots made with
# mmdebstrap, one per kind, release and architecture, and a way to run a command in one.
#
# A root is made once and kept under build/roots/, named by what made it (kind, release,
# architecture and a hash of its recipe: the mmdebstrap variant and package list, and for
# build roots scripts/deps.sh, which installs their packages), so a changed list makes a
# new root and an unchanged one is reused. Finished roots are kept in LB_ROOT_CACHE (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/lanternboard/roots), linked from build/roots/, so a fresh
# clone on the same machine need not make them again (LB_ROOT_CACHE= keeps them in the
# build folder only); a root older than LB_ROOT_MAX_DAYS (default 7) days is made afresh,
# so its packages do not drift too far behind the archive.
#
# Roots are entered in their own mount and PID namespaces (unshare), so the mounts and any
# process a command leaves behind go away with it. Needs root (or sudo).

lb_roots_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lb_roots_dir="$lb_roots_top/build/roots"
lb_roots_sudo=()
[ "$(id -u)" -eq 0 ] || lb_roots_sudo=(sudo)

# The Debian codename of a package tag and back: a Debian 13 package sorts after the
# Debian 12 one of the same version, so an upgraded system takes it.
lb_release_tag() {
  case "$1" in
    bookworm) echo deb12 ;;
    trixie) echo deb13 ;;
    *) return 1 ;;
  esac
}
lb_releases=(bookworm trixie)
lb_roots_recipe=4
lb_arches=(amd64 arm64 armhf)

# ARM roots run their programs under qemu-user: binfmt_misc must hand them to qemu.
lb_binfmt_enable() {
  if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
    "${lb_roots_sudo[@]}" mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  local emulator
  for emulator in qemu-aarch64 qemu-arm; do
    "${lb_roots_sudo[@]}" update-binfmts --enable "$emulator" >/dev/null 2>&1 || true
    [ -e "/proc/sys/fs/binfmt_misc/$emulator" ] || {
      echo "roots: binfmt_misc has no $emulator (scripts/deps.sh release installs qemu-user-static)" >&2
      return 1
    }
  done
}

# Runs a command in ROOT as root: /proc, /sys, /dev with a fresh writable /dev/shm, a
# fresh /tmp, the host's resolver configuration, and DIR (when given with --bind DIR) at
# the same path inside. With --scratch DIR, whatever the command changes in the root goes
# to DIR instead (an overlay), so the root stays as it was made.
# Usage: lb_root_run ROOT [--bind DIR]... [--scratch DIR] [--] COMMAND...
lb_root_run() {
  local root=$1
  shift
  local binds=() scratch=
  while [ $# -gt 0 ]; do
    case "$1" in
      --bind) binds+=("$2"); shift 2 ;;
      --scratch) scratch=$2; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  "${lb_roots_sudo[@]}" unshare --mount --pid --fork --propagation private -- \
    /bin/bash -c '
      set -e
      r=$1; scratch=$2; nb=$3; shift 3
      if [ -n "$scratch" ]; then
        mkdir -p "$scratch/upper" "$scratch/work" "$scratch/merged"
        mount -t overlay overlay -o "lowerdir=$(readlink -f "$r"),upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/merged"
        r=$scratch/merged
      fi
      mount -t proc proc "$r/proc"
      mount -t sysfs sysfs "$r/sys"
      mount --bind /dev "$r/dev"
      mount -t tmpfs -o mode=1777,nosuid,nodev shm "$r/dev/shm"
      mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
      mount -t tmpfs -o mode=1777 tmp "$r/tmp"
      for ((i = 0; i < nb; i++)); do
        mkdir -p "$r$1"
        mount --bind "$1" "$r$1"
        shift
      done
      cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
      exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM=dumb "$@"' \
    lb-root "$root" "$scratch" "${#binds[@]}" "${binds[@]}" "$@"
}

# Prints the path of a finished root, making it first when there is none.
# Usage: lb_root KIND RELEASE ARCH
#   build: amd64 only; the packages `scripts/deps.sh run crossbuild` installs (on trixie also
#     `test`, for the suite), so it builds the packages of all three architectures;
#   install: a bare system (minbase) with apt's package lists and man, to install a package
#     into as a user would.
lb_root() {
  local kind=$1 release=$2 arch=$3
  local variant include=() modes=() key
  case "$kind" in
    build)
      variant=apt
      include=(ca-certificates)
      modes=(run crossbuild)
      [ "$release" = trixie ] && modes+=(test)
      ;;
    install)
      variant=minbase
      include=(man-db) ;;
    *) echo "roots: unknown kind $kind" >&2; return 2 ;;
  esac
  # The recipe: how mmdebstrap is called (bump lb_roots_recipe when that changes) and
  # what it is given; build roots also take scripts/deps.sh's whole text.
  key=$({
    echo "$lb_roots_recipe $variant ${include[*]} | ${modes[*]}"
    [ ${#modes[@]} -eq 0 ] || cat "$lb_roots_top/scripts/deps.sh"
  } | sha256sum | cut -c1-12)
  local name="$kind-$release-$arch-$key"
  local cache=${LB_ROOT_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/lanternboard/roots}
  local home="$lb_roots_dir"
  [ -z "$cache" ] || home=$cache
  mkdir -p "$lb_roots_dir/logs" "$home"
  # One maker per root, also across clones sharing the cache: a second caller waits for
  # the first and then takes its root.
  (
    flock 9
    lb_root_locked "$kind" "$release" "$arch" "$name" "$variant" "${include[*]}" "${modes[*]}" "$home"
  ) 9>"$home/.$name.lock"
}

lb_root_locked() {
  local kind=$1 release=$2 arch=$3 name=$4 variant=$5
  local include=($6) modes=($7) home=$8
  local root="$lb_roots_dir/$name"
  local max_days=${LB_ROOT_MAX_DAYS:-7}
  if [ -f "$home/$name/.made" ] && [ -z "$(find "$home/$name/.made" -mtime "+$max_days")" ]; then
    if [ "$home" != "$lb_roots_dir" ] && [ ! -L "$root" ]; then
      rm -rf "$root"
      ln -s "$home/$name" "$root"
    fi
    touch "$home/$name/.used"
    echo "$root"
    return 0
  fi

  local tmp="$home/.$name.partial"
  "${lb_roots_sudo[@]}" rm -rf "$tmp"
  local start=$SECONDS
  echo "roots: making $name" >&2
  [ "$arch" = amd64 ] || lb_binfmt_enable
  local log="$lb_roots_dir/logs/$name.log"
  # The package lists stay, so installing into the root needs no apt-get update first.
  # So are apt's binary caches of them, which apt otherwise rebuilds from the lists at every
  # run (half a minute under qemu). man-db's index is not kept up to date (man finds a page
  # without it): rebuilding it after each install also takes long under qemu.
  if ! "${lb_roots_sudo[@]}" mmdebstrap --quiet --variant="$variant" --architectures="$arch" \
    --include="$(IFS=,; echo "${include[*]}")" --skip=cleanup/apt/lists,cleanup/apt/cache \
    --aptopt='Acquire::Retries "3"' \
    --customize-hook='rm -f "$1/var/lib/man-db/auto-update"' \
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
    --customize-hook='chroot "$1" apt-cache gencaches >/dev/null' \
    "$release" "$tmp" >"$log" 2>&1; then
    echo "roots: mmdebstrap failed for $name; its output:" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
  if [ ${#modes[@]} -gt 0 ]; then
    local scripts="$lb_roots_top/scripts"
    if ! lb_root_run "$tmp" --bind "$scripts" -- \
      env LB_KMS_VM=0 DEBIAN_FRONTEND=noninteractive "$scripts/deps.sh" "${modes[@]}" \
      >>"$log" 2>&1; then
      echo "roots: installing the packages of $name failed; its output:" >&2
      tail -n 30 "$log" >&2
      return 1
    fi
    # The mount point's empty folders, and the downloaded packages.
    "${lb_roots_sudo[@]}" rm -rf "$tmp/${scripts#/}" "$tmp"/var/cache/apt/archives/*.deb
  fi
  "${lb_roots_sudo[@]}" touch "$tmp/.made" "$tmp/.used"
  # Roots of the same kind, release and architecture made from other lists (another branch
  # may still use one) go once unused for a day; this one replaces a stale copy of itself.
  local old
  for old in "$home/$kind-$release-$arch-"*; do
    [ -d "$old" ] || continue
    if [ "$old" = "$home/$name" ] || [ -n "$(find "$old/.used" -mmin +1440 2>/dev/null)" ] ||
      [ ! -e "$old/.used" ]; then
      "${lb_roots_sudo[@]}" rm -rf "$old"
    fi
  done
  "${lb_roots_sudo[@]}" mv "$tmp" "$home/$name"
  if [ "$home" != "$lb_roots_dir" ]; then
    rm -f "$root"
    ln -s "$home/$name" "$root"
  fi
  echo "roots: made $name in $((SECONDS - start)) s" >&2
  echo "$root"
}
