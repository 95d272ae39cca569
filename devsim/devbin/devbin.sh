# Shared part of the simulated device's stand-in commands (sourced by them; not a command).
#
# Record: every stand-in appends the command line it was given, as one line
# "<command> <arguments...>", to the device's file $DEVICE_ROOT/var/log/devbin.log.
#
# The network commands (ifconfig, arping) then run the real command of that name, but only
# inside the device's own network: the network namespace whose name ("net:[<inode>]", as
# /proc/self/ns/net reads) the device recorded in $DEVICE_ROOT/var/run/netns when it made
# it (tools/device, the test fixture), and only when that namespace has an interface
# "br0".  Anywhere else, above all in the machine's own network, they only record and
# succeed.

devbin_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
devbin_root=${DEVICE_ROOT:-}

devbin_record() {
  local log=$devbin_root/var/log/devbin.log
  mkdir -p "${log%/*}" 2>/dev/null
  printf '%s\n' "$*" >>"$log" 2>/dev/null || true
}

# True inside the network namespace the device made for itself, when it has "br0".
devbin_own_network() {
  local recorded current
  recorded=$(cat "$devbin_root/var/run/netns" 2>/dev/null) || return 1
  current=$(readlink /proc/self/ns/net 2>/dev/null) || return 1
  [ -n "$recorded" ] && [ "$recorded" = "$current" ] || return 1
  grep -q '^ *br0:' /proc/net/dev
}

# Replaces the stand-in with the real command $1: the first of that name on PATH (or in
# the system folders) that is not in this folder.
devbin_exec_real() {
  local name=$1 dir
  shift
  local IFS=:
  for dir in $PATH:/usr/sbin:/sbin:/usr/bin:/bin; do
    [ -n "$dir" ] && [ -x "$dir/$name" ] && [ ! -d "$dir/$name" ] || continue
    [ "$(cd "$dir" 2>/dev/null && pwd)" != "$devbin_dir" ] || continue
    exec "$dir/$name" "$@"
  done
  echo "$name: the real command is not installed" >&2
  exit 127
}

# A network stand-in: records, then runs the real command inside the device's network.
devbin_network_command() {
  devbin_record "$@"
  devbin_own_network || exit 0
  devbin_exec_real "$@"
}
