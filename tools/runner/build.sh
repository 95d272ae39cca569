# shellcheck shell=bash
# The build tree the device's programs come from.
# Sourced by tools/device (not a command).

# The build tree's programs the runner itself runs (device_up checks they are built).
cfgtool_program=$build/tools/cfgtool
portalmod_program=$build/devsim/portalmod/portalmod

# Fails unless the program at the path $1 is built.
built() { [ -x "$1" ] || die "$1 is not built (cmake -S . -B build && cmake --build build)"; }

# The path of the build tree's program $1 (a path in the tree), which must be built.
program() {
  built "$build/$1"
  echo "$build/$1"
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
