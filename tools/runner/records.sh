# shellcheck shell=bash
# The runner's records of a device's processes: where it keeps them, whether a
# recorded process still runs, starting and stopping one, waiting for it to be ready.
# Sourced by tools/device (not a command).

die() {
  echo "device: $*" >&2
  exit 1
}

# Where the runner keeps its own state inside a device folder.
set_paths() {
  root=$(mkdir -p "$1" && cd "$1" && pwd)
  state=$root/run
  logs=$root/var/log
  socket=$root/var/run/bus.sock
  installed=$(cat "$state/installed" 2>/dev/null || true)

}

# The broker's socket of the device folder $1: for a deep folder a link to a short path
# (devbroker), which mosquitto_sub and mosquitto_pub need.
bus_path() {
  local sock=$1/var/run/bus.sock
  if [ -L "$sock" ]; then readlink "$sock"; else echo "$sock"; fi
}

pid_of() { cat "$state/$1.pid" 2>/dev/null || true; }

# The start time of a process (clock ticks since boot), which stays the same through
# exec and tells a reused process id apart.
start_time() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }

# True when the recorded process of `name` still runs: one of its threads has not ended.
# (A killed process's first thread may be a zombie already while another one still tears
# the process down and holds its files, its single-instance lock among them.)
running() {
  local pid stat task
  pid=$(pid_of "$1")
  [ -n "$pid" ] || return 1
  stat=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || return 1
  # shellcheck disable=SC2086
  set -- $stat "$1"
  [ "${20}" = "$(cat "$state/${!#}.start" 2>/dev/null)" ] || return 1
  for task in "/proc/$pid/task/"*/stat; do
    case $(sed 's/.*) //' "$task" 2>/dev/null) in
      ''|Z*|X*) ;;
      *) return 0 ;;
    esac
  done
  return 1
}

record() {
  echo "$2" >"$state/$1.pid"
  start_time "$2" >"$state/$1.start"
}

# The namespace holder: a process that only sleeps inside the device's network (and, for

# Starts a program inside the device in a session of its own, its output appended to
# the file `log`, and records it as `name`.  Every step of the prefix replaces itself
# with the next, so the recorded process is the program.
start_program() {
  local name=$1 log=$2 prefix
  shift 2
  device_prefix
  "${prefix[@]}" setsid "$@" >>"$log" 2>&1 </dev/null &
  record "$name" $!
}

# Ends a recorded process: SIGTERM, then SIGKILL when it is still there after 3 seconds.
stop_program() {
  local name=$1 pid
  if running "$name"; then
    pid=$(pid_of "$name")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 60); do
      running "$name" || break
      sleep 0.05
    done
    if running "$name"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$state/$name.pid" "$state/$name.start"
}

# Waits up to 60 seconds for `test` to succeed while the program `name` runs (a program
# that ends is not waited for; a loaded machine or a sanitizer build may be slow, and a
# mesh starts several devices at once).
wait_ready() {
  local name=$1 log=$2 deadline=$((SECONDS + 60))
  shift 2
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    running "$name" || break
    sleep 0.05
  done
  echo "device: $name did not come up; the end of $log:" >&2
  tail -n 20 "$log" >&2 || true
  return 1
}
