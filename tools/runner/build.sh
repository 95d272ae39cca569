# shellcheck shell=bash
# The build tree the device's programs come from.
# Sourced by tools/device (not a command).

# The build tree's programs the runner itself runs (device_up checks they are built).
cfgtool_program=$build/tools/cfgtool
portalmod_program=$build/devsim/portalmod/portalmod
netctrl_program=$build/devsim/netctrl/netctrl

# Fails unless the program at the path $1 is built.
built() { [ -x "$1" ] || die "$1 is not built (cmake -S . -B build && cmake --build build)"; }

# The path of a program of the device, $1 a path in the build tree: the product's from the
# installed root of an `up --installed` device (use_installed), the rest (the simulated
# device's own stand-ins) from the build tree, where it must be built.
program() {
  if [ -n "$installed" ] && [ -x "$state/installed-bin/${1##*/}" ]; then
    echo "$state/installed-bin/${1##*/}"
    return
  fi
  built "$build/$1"
  echo "$build/$1"
}

# An `up --installed ROOT` device runs the programs that the packages (debian/) installed
# in ROOT, with the build tree for the rest: the folder installed-bin of the runner's
# state holds a link to each program of those packages, and run/installed names ROOT, so
# that exec, status and down later use the same programs.
use_installed() {
  local from=$1 packages=(portal-gateway sentrad portal-web vek portal-mesh-agent) path
  [ -x "$from/usr/sbin/sentrad" ] || die "no installed sentrad in $from/usr/sbin"
  installed=$(cd "$from" && pwd)
  rm -rf "$state/installed-bin"
  mkdir -p "$state/installed-bin"
  dpkg-query --admindir="$installed/var/lib/dpkg" -L "${packages[@]}" 2>/dev/null | grep '^/usr/sbin/.' |
    while read -r path; do ln -s "$installed$path" "$state/installed-bin/"; done
  echo "$installed" >"$state/installed"
}

# Runs a build command with its output in `log`, printing how far it is every 5 seconds.
build_logged() {
  local log=$1 pid ticks=0 done_line
  shift
  "$@" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.5
    ticks=$((ticks + 1))
    [ $((ticks % 10)) -eq 0 ] || continue
    done_line=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 || true)
    echo "device: building ... ${done_line:-configuring} ($((ticks / 2)) s)"
  done
  wait "$pid"
}

configure_and_build() {
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$repo" -B "$build" || return 1
  cmake --build "$build" -j"$(nproc)"
}

# Without BUILD_DIR: the Debian packages (installed as root, else named), then build/,
# its output kept in build/device-build.log.
prepare_build() {
  [ -z "${BUILD_DIR:-}" ] || return 0
  # shellcheck source=../../scripts/deps.sh
  . "$repo/scripts/deps.sh"
  need_packages "${DEPS_NATIVE[@]}" || exit 1
  local log=$build/device-build.log
  echo "device: building $build (output: $log)"
  mkdir -p "$build"
  build_logged "$log" configure_and_build || {
    tail -n 30 "$log" >&2
    die "the build failed (whole output: $log)"
  }
}
