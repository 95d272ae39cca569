#!/usr/bin/env bash
# Debian packages the build, the tests and the simulated device need.
# Sourced by the other scripts: `need_packages` installs what is missing when run as
# root, otherwise names the packages and fails.
DEPS_NATIVE=(build-essential cmake pkg-config git
  libsqlite3-dev sqlite3 libmosquitto-dev mosquitto mosquitto-clients
  libcjson-dev libcurl4-openssl-dev libssl-dev openssl curl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 util-linux procps psmisc python3)

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$p"
  done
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
