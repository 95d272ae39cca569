# shellcheck shell=bash
# Bringing one device up and down, and what it prints.
# Sourced by tools/device (not a command).

# Brings up the device of $root (set_paths): its folder, network, broker, daemons and,
# on a mesh node ($mesh_node set), its backhaul and mesh agent.  Exits on failure, with
# nothing of the device left running.
device_up() {
  local sentrad vek portal_web arttool fresh=
  sentrad=$(program sentrad/sentrad)
  vek=$(program vek/vek)
  portal_web=$(program portal_web/portal_web)
  arttool=$(program devsim/arttool)
  built "$cfgtool_program"
  built "$build/devsim/iofctl"
  built "$portalmod_program"
  built "$netctrl_program"
  cmd_down_quiet
  mkdir -p "$state" "$logs" "$(dirname "$socket")" "$root/lib/modules" "$root/webroot" \
    "$root/etc/cfm" "$root/var/lock"
  [ -e "$root/lib/modules/portal.ko" ] || : >"$root/lib/modules/portal.ko"
  # The device's web pages (sentrad's HTTPS server reads one at every request), the
  # checkout's or the installed ones; a file the folder has already is kept.
  local pages=$repo/webroot
  [ -z "$installed" ] || pages=$installed/usr/share/portal-gateway/webroot
  cp -R -n "$pages/." "$root/webroot/"
  if [ ! -e "$root/etc/cfm/cfm.db" ]; then
    fresh=1
    write_defaults
    [ -z "$mesh_node" ] || mesh_defaults
  fi
  start_namespace || { cmd_down_quiet; exit 1; }
  if [ -n "$mesh_node" ]; then
    mesh_join || { cmd_down_quiet; exit 1; }
  fi
  if [ "$(cat "$state/ns.mode")" != none ]; then
    in_device "$repo/devsim/net/devnet" internet up || { cmd_down_quiet; exit 1; }
  fi
  if ! in_device "$repo/devsim/broker/devbroker" start "$root" >"$state/devbroker.out" 2>&1; then
    cat "$state/devbroker.out" >&2
    cmd_down_quiet
    exit 1
  fi
  # The rate-control and connection-limit modules take sentrad's requests from its start.
  start_program netctrl "$logs/netctrl.log" "$(program devsim/netctrl/netctrl)"
  wait_ready netctrl "$logs/netctrl.log" netctrl_ready || { cmd_down_quiet; exit 1; }
  : >"$state/portal_web.out"
  start_program portal_web "$state/portal_web.out" "$portal_web"
  wait_ready portal_web "$state/portal_web.out" portal_web_ready || { cmd_down_quiet; exit 1; }
  start_program sentrad "$logs/sentrad.log" "$sentrad"
  wait_ready sentrad "$logs/sentrad.log" sentrad_ready || { cmd_down_quiet; exit 1; }
  wait_ready sentrad "$logs/sentrad.log" portal_ready || { cmd_down_quiet; exit 1; }
  start_dnsmasq || { cmd_down_quiet; exit 1; }
  if [ -n "$fresh" ]; then
    in_device "$repo/tools/portalctl" account add demo demo1234 >/dev/null ||
      { cmd_down_quiet; die "cannot add the demo account"; }
  fi
  # The radio test tool makes its FIFOs; vek opens them at start.
  start_program arttool "$state/arttool.out" "$arttool"
  wait_ready arttool "$state/arttool.out" arttool_ready || { cmd_down_quiet; exit 1; }
  start_program vek "$logs/vek.log" "$vek"
  wait_ready vek "$logs/vek.log" vek_ready || { cmd_down_quiet; exit 1; }
  # The mesh agent comes last: sentrad has emptied its on-line table at its start, and
  # the agent then fills it from the other nodes.
  if [ -n "$mesh_node" ]; then
    start_program meshagent "$logs/meshagent.log" "$(program devsim/meshagent/meshagent)"
    wait_ready meshagent "$logs/meshagent.log" meshagent_ready || { cmd_down_quiet; exit 1; }
  fi
}

health() { BUILD_DIR=$build "$repo/tools/devstatus" --health "$root"; }

# The foreground form: waits until Ctrl-C (or a `down` from elsewhere), then makes sure
# nothing of the device is left.
stay_up() {
  trap 'echo; cmd_down_quiet; echo "device down in $root"; exit 0' INT TERM HUP
  echo "  (Ctrl-C stops the device)"
  while running sentrad || running vek; do
    sleep 1 &
    wait $! || true
  done
  # Still recorded: they ended by themselves, not by a `down`.
  if [ -e "$state/sentrad.pid" ] || [ -e "$state/vek.pid" ]; then
    echo "device: sentrad and vek ended (their logs: $logs/{sentrad,vek}.log)" >&2
    cmd_down_quiet
  fi
  echo "device down in $root"
}

report() {
  local net="the machine's own network" at=$root
  [ "$(cat "$state/ns.mode" 2>/dev/null)" = none ] ||
    net="private namespace: lo, br0 192.168.0.1/24, wan0 to internet.test (203.0.113.10)"
  # The folder as the user named it, where that is short.
  case $root in "$PWD"/*) at=${root#"$PWD"/} ;; esac
  cat <<EOT
device up in $root ("/" of the device; the paths below are in it)
  network     $net
  bus socket  var/run/bus.sock
  databases   var/mem.db (on-line users), etc/db/auth.db (accounts: demo / demo1234),
              etc/db/default.db, etc/db/client.db, etc/cfm/cfm.db (configuration: cfgtool)
  logs        var/log/sentrad.log, vek.log, mosquitto.log, dnsmasq.log, netctrl.log,
              webstub.log (the notices the portal web server got)
  guests      portal http://$(portal_address)/portal (webroot/portal), DHCP and DNS on br0
  portal      var/run/portal_module.sock (portalctl module; portalmod state|calls|kick)
  limits      var/run/netctrl.json (netctrl rules: rate rules and connection limits)
  radio FIFOs var/art/art.in, var/art/art.out (arttool)
  key file    etc/vek.key (the channel key of vek and of station inside the device)
  try         tools/device exec $at portalctl login 02:00:00:00:00:17 192.168.0.17 demo demo1234
              tools/device exec $at portalctl users
              tools/device guest add $at g1; tools/device guest exec $at g1 curl http://internet.test/
              tools/device exec $at station 192.168.0.1 Vorla_mfg htmlVersionInfo
              tools/device exec $at sh -c 'mosquitto_sub --unix "\$BUS_SOCKET" -t "#" -v'
              tools/device exec $at bash         (a shell inside the device)
  status      tools/device status $at   (what runs, users, accounts, errors)
  stop        tools/device down $at
EOT
}

# Every process that carries this device's DEVICE_ROOT (the daemons, the modules they
# loaded, commands run inside it), but this command and its callers.
device_processes() {
  local self=$$ keep=" " p pid
  p=$self
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    keep+="$p "
    p=$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
  done
  # One grep over every environment (a process of its own per process is slow on a busy
  # machine).
  for p in $(grep -lzxF "DEVICE_ROOT=$root" /proc/[0-9]*/environ 2>/dev/null || true); do
    pid=${p#/proc/}
    pid=${pid%/environ}
    case $keep in *" $pid "*) continue ;; esac
    echo "$pid"
  done
  return 0
}

cmd_down_quiet() {
  stop_program meshagent
  stop_program vek
  stop_program arttool
  stop_program sentrad
  # The portal module that sentrad loaded goes with it (removed directly, not with the
  # device's rmmod, whose calls var/log/devbin.log records for the daemons).
  in_device "$portalmod_program" unload "$root" >/dev/null 2>&1 || true
  stop_program dnsmasq
  stop_program portal_web
  stop_program netctrl
  if running ns; then in_device "$repo/devsim/net/devnet" down || true; fi
  [ ! -e "$root/var/run/mosquitto.pid" ] || "$repo/devsim/broker/devbroker" stop "$root"
  local pids
  pids=$(device_processes)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  stop_program ns
  rm -f "$state/ns.mode" "$root/var/run/netns"
}
