#!/usr/bin/env bash
# Debian packages the build, the tests and the simulated device need.
# Sourced by the other scripts: `need_packages` installs what is missing when run as
# root, otherwise names the packages and fails.
DEPS_NATIVE=(build-essential cmake pkg-config git
  libsqlite3-dev sqlite3 libmosquitto-dev mosquitto mosquitto-clients
  libcjson-dev libcurl4-openssl-dev libssl-dev openssl curl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 net-tools iputils-arping util-linux procps psmisc python3)

# The static checks (scripts/lint).
DEPS_LINT=(clang-tidy)

# The 32-bit ARM build (scripts/build-armhf): Debian's cross compiler, user-mode qemu and
# the :armhf builds of every library the project links (apt brings their own :armhf
# dependencies).  The build machine's pkg-config reads the armhf .pc files, so no
# pkg-config:armhf.  Installing these moves the native copies of the shared multiarch
# packages (libc6, libssl3, libsqlite3-0, ...) to the same version as the :armhf ones,
# as multiarch requires: apt does that by itself after a fresh `apt-get update`.
DEPS_ARMHF=(crossbuild-essential-armhf qemu-user
  libsqlite3-dev:armhf libmosquitto-dev:armhf libcjson-dev:armhf
  libcurl4-openssl-dev:armhf libssl-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf)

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
  dpkg --add-architecture armhf
  apt-get update -q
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
  [ -n "${APT_UPDATED:-}" ] || { apt-get update -q && APT_UPDATED=1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}
