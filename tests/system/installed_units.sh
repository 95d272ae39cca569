#!/bin/bash
# Runs the installed portal's services (the module, the rate and connection-limit
# modules, sentrad, the web server, vek, the mesh agent) in this root as their units run
# them, for
# scripts/test-package (inside a network namespace of its own with br0, chrooted here):
# each unit's ExecStartPre, ExecStart and ExecStartPost as its User and Group, with its
# AmbientCapabilities as the only capabilities and no new privileges, in the environment
# of its EnvironmentFile; the module supervised as Restart=always does (while the file
# supervised is in the device root); Debian's mosquitto with the portal's drop-in first.
# The sandboxing (ProtectSystem= and the rest) is systemd's and not stood in for here.
set -u
units=/lib/systemd/system
setting() { sed -n "s/^$2=//p" "$units/$1"; }
# "+net_admin,+net_raw" from "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW".
caps() { setting "$1" AmbientCapabilities | tr ' ' '\n' | sed -n 's/^CAP_\(.*\)/+\L\1/p' | paste -sd, -; }
# Replaces this shell with the command line $2 of the unit $1, run as the unit runs it.
as_unit() {
  local c
  c=$(caps "$1")
  set -a
  # shellcheck disable=SC1090 # the unit's own environment file
  . "$(setting "$1" EnvironmentFile)"
  set +a
  eval "exec setpriv --reuid=$(setting "$1" User) --regid=$(setting "$1" Group) --init-groups --no-new-privs \
    --inh-caps=-all${c:+,$c} --ambient-caps=-all${c:+,$c} --bounding-set=-all${c:+,$c} $2"
}
started() { echo "$1" >>/tmp/units.pids; }
# Waits up to 5 seconds for the command to succeed.
wait_until() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

while read -r line; do
  sh -c "$line" || exit 1
done < <(setting mosquitto.service ExecStartPre)
sh -c "$(setting mosquitto.service ExecStart) -d" || exit 1
wait_until test -S /run/portal-gateway/bus.sock
sh -c "$(setting mosquitto.service.d/portal-gateway.conf ExecStartPost)" || exit 1

root=/var/lib/portal-gateway
: >/tmp/units.pids
: >$root/supervised
module=portal-module.service
(
  while [ -e $root/supervised ]; do
    (as_unit $module "$(setting $module ExecStartPre)") || exit 1
    as_unit $module "$(setting $module ExecStart)" >>/tmp/portal-module.log 2>&1 &
    started $!
    wait
  done
) &
(as_unit $module "$(setting $module ExecStartPost)") || exit 1
as_unit portal-netctrl.service "$(setting portal-netctrl.service ExecStart)" >>/tmp/portal-netctrl.log 2>&1 &
started $!
wait_until grep -q '^netctrl: [0-9]* listening' /tmp/portal-netctrl.log
as_unit sentrad.service "$(setting sentrad.service ExecStart)" >>/tmp/sentrad.log 2>&1 &
started $!
(as_unit sentrad.service "$(setting sentrad.service ExecStartPost)") || exit 1
as_unit portal-web.service "$(setting portal-web.service ExecStart)" >>/tmp/portal-web.log 2>&1 &
started $!
wait_until grep -q 'portal_web: listening' /tmp/portal-web.log
as_unit vek.service "$(setting vek.service ExecStart)" >>/tmp/vek.log 2>&1 &
started $!
# The mesh agent's node name is the factory key HW_NIC0_ADDR, which a box that went
# through no factory line gets from its administrator (docs/packaging.md).
runuser -u portalgw -- cfgtool --root $root --area factory set HW_NIC0_ADDR 025E00000001 >/dev/null &&
  runuser -u portalgw -- cfgtool --root $root commit-factory >/dev/null || exit 1
as_unit portal-mesh-agent.service "$(setting portal-mesh-agent.service ExecStart)" >>/tmp/portal-mesh-agent.log 2>&1 &
started $!
wait_until grep -q 'VEK start loop' /tmp/vek.log &&
  wait_until grep -q 'meshagent: node .* up' /tmp/portal-mesh-agent.log
