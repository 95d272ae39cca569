#!/usr/bin/env bash
# shellcheck disable=SC2034 # the lists are read by the scripts that source this file
# Debian packages the build, the tests and the simulated device need.
# Sourced by the other scripts: `need_packages` installs what is missing when run as
# root, otherwise names the packages and fails.  Every apt-get waits for apt's and
# dpkg's locks, while another apt-get or dpkg holds one (a freshly booted machine's
# automatic updates), at most APT_LOCK_TIMEOUT seconds, saying which process holds it.
DEPS_NATIVE=(build-essential cmake pkg-config git
  libsqlite3-dev sqlite3 libmosquitto-dev mosquitto mosquitto-clients
  libcjson-dev libcurl4-openssl-dev libssl-dev openssl curl libmicrohttpd-dev
  libnftables-dev libnftnl-dev libmnl-dev nftables
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 net-tools iputils-arping util-linux procps psmisc python3
  dnsmasq-base chromium chromium-driver python3-selenium
  udhcpc vde2 python3-matplotlib)

# The guest-facing servers' benchmark (tests/bench/guest_web_bench.py), which runs nginx
# beside ours as its baseline and measures both with wrk; it skips, saying so, without
# them.  Debian starts nginx's own service on install; the benchmark starts another.
DEPS_BENCH=(nginx-light wrk)

# The Debian packages (scripts/package) and the test of the installed product on a fresh
# Debian 12 root (scripts/test-package).
DEPS_PACKAGE=(debhelper dpkg-dev fakeroot lintian mmdebstrap)

# The static checks (scripts/lint).
DEPS_LINT=(clang-tidy shellcheck)
# The fuzzers (scripts/fuzz): clang with libFuzzer and the sanitizers' runtime.
DEPS_FUZZ=(clang libclang-rt-14-dev)

# The 32-bit ARM build (scripts/build-armhf): Debian's cross compiler, user-mode qemu and
# the :armhf builds of every library the project links (apt brings their own :armhf
# dependencies).  The build machine's pkg-config reads the armhf .pc files, so no
# pkg-config:armhf.  Installing these moves the native copies of the shared multiarch
# packages (libc6, libssl3, libsqlite3-0, ...) to the same version as the :armhf ones,
# as multiarch requires: apt does that by itself after a fresh `apt-get update`.
DEPS_ARMHF=(crossbuild-essential-armhf qemu-user
  libsqlite3-dev:armhf libmosquitto-dev:armhf libcjson-dev:armhf
  libcurl4-openssl-dev:armhf libssl-dev:armhf libmicrohttpd-dev:armhf
  libnftables-dev:armhf libnftnl-dev:armhf libmnl-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf)

APT_LOCK_TIMEOUT=${APT_LOCK_TIMEOUT:-600}
APT_LOCK_FILES=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
  /var/cache/apt/archives/lock)

# The processes that hold a lock on one of the files, each as "process <pid> (<command
# line>)", read from /proc/locks (apt and dpkg lock with fcntl; a probe that took the
# lock could take it from an apt-get just starting).  The table is read three times:
# a read while other processes take and drop locks can miss a line.
lock_holders() {
  local file id pid locks
  locks=$(cat /proc/locks /proc/locks /proc/locks)
  for file in "$@"; do
    id=$(stat -c '%Hd %Ld %i' "$file" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    id=$(printf '%02x:%02x:%d' $id)
    while read -r pid; do
      printf 'process %s (%s)\n' "$pid" "$(tr '\0\n' '  ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-120 | sed 's/ $//')"
    done < <(awk -v id="$id" '$6 == id { print $5 }' <<<"$locks" | sort -u)
  done
}

# Waits while one of APT_LOCK_FILES is held, until SECONDS reaches $1; says who holds
# it when the wait begins and when it gives up.  Fails at the deadline.
wait_apt_locks() {
  local deadline=$1 who said=
  while who=$(lock_holders "${APT_LOCK_FILES[@]}" | sort -u | paste -sd';' -); [ -n "$who" ]; do
    [ "$who" = "$said" ] || echo "waiting for apt's lock (at most ${APT_LOCK_TIMEOUT} s), held by $who" >&2
    said=$who
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "apt's lock is still held after ${APT_LOCK_TIMEOUT} s, by $who" >&2
      return 1
    fi
    sleep 1
  done
}

# Runs `apt-get ARGS` once apt's locks are free, its output in a log file that it names
# (the end of it is shown on failure).  Another process may take a lock between the
# wait and apt-get: apt waits for dpkg's lock itself (DPkg::Lock::Timeout) and a run
# that failed on any other lock is run again, all within APT_LOCK_TIMEOUT.
apt_get() {
  # SECONDS counts whole seconds: one more makes the wait at least the time-out.
  local deadline=$((SECONDS + APT_LOCK_TIMEOUT + 1)) log
  log=$(mktemp "${TMPDIR:-/tmp}/apt-get.XXXXXX.log")
  echo "apt-get $* (output: $log)" >&2
  while :; do
    wait_apt_locks "$deadline" || return 1
    DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=$((deadline - SECONDS + 1)) \
      "$@" >"$log" 2>&1 </dev/null && return 0
    grep -q 'Could not get lock\|Unable to lock\|Unable to acquire' "$log" && [ "$SECONDS" -lt "$deadline" ] ||
      break
    sleep 1
  done
  tail -n 20 "$log" >&2
  echo "apt-get $* failed (output: $log)" >&2
  return 1
}

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$p"
  done
}

# Lets apt install :armhf packages (dpkg --add-architecture armhf, then a new package list).
need_armhf_arch() {
  dpkg --print-foreign-architectures | grep -qx armhf && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "the armhf architecture is not enabled: sudo dpkg --add-architecture armhf && sudo apt-get update" >&2
    return 1
  fi
  wait_apt_locks $((SECONDS + APT_LOCK_TIMEOUT + 1)) && dpkg --add-architecture armhf &&
    apt_get update || return 1
  APT_UPDATED=1
}

need_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  [ -n "${APT_UPDATED:-}" ] || { apt_get update && APT_UPDATED=1; } || return 1
  apt_get install -y "${missing[@]}"
}
