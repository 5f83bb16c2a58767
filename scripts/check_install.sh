#!/usr/bin/env bash
# Installs each package as a user would and runs what it installed: for each .deb, a minimal
# root of its release and architecture (scripts/roots.sh; ARM under qemu-user), where
# `apt-get install ./the.deb` fetches its dependencies from the Debian archive; then
# lanternboard-render draws a fixed command, which must equal this machine's render byte
# for byte; lanternboard starts headless, answers a rejected command (9 0 0) with -2 and
# exits with 0 on SIGTERM; and `man lanternboard` renders. The packages are checked side
# by side; a package that does not install fails.
# Usage: scripts/check_install.sh dist/<release>/lanternboard_<version>~<tag>_<arch>.deb...
# LB_RENDER names this machine's lanternboard-render (default: scripts/render.sh builds it);
# LB_PYTHON_DEB the Python library's package, which the amd64 roots then install too and
# drive the installed lanternboard with.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

# The fixed command: the README's worked example (box, clock and ticker, so text, curves
# and blends), after 240 frames of scrolling.
command='0 2 1 5 2 0 24 11 0 0 0 2 0 30 ALERT Hello world'
render_args=(--size 640x360 --time 12:34 --frames 240)

if [ "${1:-}" = --inside ]; then
  # In the root: install, then run what was installed. $2: the package, $3: the reference.
  deb=$2 reference=$3  # $4: the Python library's package, or nothing
  fail() { echo "FAIL: $*" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt=(apt-get -o Acquire::Retries=3 -o Dpkg::Use-Pty=0 install -y -q --no-install-recommends)
  if ! "${apt[@]}" "$deb" > /tmp/apt.log 2>&1; then
    # Package lists older than the archive name files it no longer has: fetch them once.
    if grep -q '404\|Unable to fetch' /tmp/apt.log; then
      apt-get update -q > /dev/null && "${apt[@]}" "$deb" > /tmp/apt.log 2>&1 ||
        { cat /tmp/apt.log >&2; fail "apt-get install $deb"; }
    else
      cat /tmp/apt.log >&2
      fail "apt-get install $deb"
    fi
  fi
  echo "$command" | lanternboard-render "${render_args[@]}" --out /tmp/render.png ||
    fail "lanternboard-render exited with $?"
  cmp /tmp/render.png "$reference" || fail "the render differs from this machine's"

  mkfifo /tmp/in
  lanternboard < /tmp/in > /tmp/out 2> /tmp/err &
  pid=$!
  exec 3> /tmp/in
  echo '9 0 0' >&3
  for _ in $(seq 300); do
    grep -q 'Failed to parse input: -2' /tmp/err && break
    sleep 0.1
  done
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  exec 3>&-
  [ "$(cat /tmp/out)" = "Started the lanternboard process" ] ||
    fail "no start-up line: $(cat /tmp/out) $(cat /tmp/err)"
  grep -qx 'Failed to parse input: -2' /tmp/err || fail "no -2 for '9 0 0': $(cat /tmp/err)"
  [ "$status" -eq 0 ] || fail "lanternboard exited with $status on SIGTERM"

  page=$(MANPAGER=cat MANWIDTH=80 man lanternboard 2>/tmp/man.err) || fail "man lanternboard: $(cat /tmp/man.err)"
  echo "$page" | grep -q '^NAME' || fail "man lanternboard shows no NAME section"

  # The fleet bridge links its release's libmosquitto: it starts and names its version.
  lanternboard-mqtt --version > /tmp/mqtt.out 2>&1 || fail "lanternboard-mqtt --version: $(cat /tmp/mqtt.out)"

  # The Python library, where its package was given: installed beside the program, it
  # steers the installed lanternboard and gets a refusal back as an exception.
  if [ -n "${4:-}" ]; then
    "${apt[@]}" "$4" > /tmp/apt-python.log 2>&1 || { cat /tmp/apt-python.log >&2; fail "apt-get install $4"; }
    python3 - > /tmp/python.out 2>&1 <<'EOF' || fail "the Python library: $(cat /tmp/python.out)"
import lanternboard
with lanternboard.Board() as board:
    board.show(emergency=lanternboard.Emergency("Exit now"))
    try:
        board.send("9 0 0")
    except lanternboard.Refused as refused:
        assert refused.code == -2, refused.code
    else:
        raise SystemExit("no refusal for 9 0 0")
EOF
    echo "the installed Python library steers the installed program"
  fi
  exit 0
fi

. scripts/roots.sh
scripts/deps.sh release
[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
work="$top/build/install-check"
rm -rf "$work"
mkdir -p "$work"
reference="$work/reference.png"
if [ -n "${LB_RENDER:-}" ]; then
  echo "$command" | "$LB_RENDER" "${render_args[@]}" --out "$reference"
else
  echo "$command" | scripts/render.sh "${render_args[@]}" --out "$reference"
fi

check() {
  local deb=$1 release arch root name
  release=$(basename "$(dirname "$deb")")
  arch=$(dpkg-deb -f "$deb" Architecture)
  name="$release-$arch"
  root=$(lb_root install "$release" "$arch")
  mkdir -p "$work/$name"
  cp "$deb" "$reference" "$work/$name/"
  # The Python library (one package for every release) goes into the amd64 roots: under
  # qemu, installing python3 alone would take longer than all the rest.
  local python=()
  if [ -n "${LB_PYTHON_DEB:-}" ] && [ "$arch" = amd64 ]; then
    cp "$LB_PYTHON_DEB" "$work/$name/"
    python=("$work/$name/$(basename "$LB_PYTHON_DEB")")
  fi
  lb_root_run "$root" --scratch "$work/$name/root" --bind "$top/scripts" --bind "$work/$name" -- \
    env LANG=C.UTF-8 /bin/bash "$top/scripts/check_install.sh" --inside \
    "$work/$name/$(basename "$deb")" "$work/$name/$(basename "$reference")" "${python[@]}"
}

pids=()
for deb in "$@"; do
  (start=$SECONDS; check "$deb"; echo "$deb: installed, renders as here, runs headless, man page shown ($((SECONDS - start)) s)") \
    > "$work/$(basename "$deb").log" 2>&1 &
  pids+=($!)
done
status=0
i=0
for deb in "$@"; do
  if wait "${pids[$i]}"; then
    tail -n 1 "$work/$(basename "$deb").log"
  else
    echo "check_install.sh: $deb failed:" >&2
    tail -n 30 "$work/$(basename "$deb").log" >&2
    status=1
  fi
  i=$((i + 1))
done
# The overlays' changes are not needed once checked.
rm -rf "$work"/*/root
exit $status
