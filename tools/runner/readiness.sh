# shellcheck shell=bash
# When each of the device's programs is up, and the device's DHCP and DNS server.
# Sourced by tools/device (not a command).

# The process holding the single-instance lock $1, read from /proc/locks (a probe with
# flock could take the lock away from a daemon that is still starting).
lock_holder() {
  local file=$root/var/lock/$1.lock dev ino
  dev=$(stat -c '%Hd %Ld' "$file" 2>/dev/null) || return 0
  ino=$(stat -c %i "$file")
  # shellcheck disable=SC2086
  dev=$(printf '%02x:%02x' $dev)
  awk -v id="$dev:$ino" '$2 == "FLOCK" && $6 == id { print $5 }' /proc/locks
}

# sentrad is up once it holds its lock and its bus loop has connected to the broker,
# which logs its sending connection with the client id "sentrad.<pid>.<loop>.out".
sentrad_ready() {
  local pid
  pid=$(pid_of sentrad)
  [ "$(lock_holder sentrad)" = "$pid" ] && grep -q " as sentrad\.$pid\." "$logs/mosquitto.log" 2>/dev/null
}

# With the portal enabled, sentrad has loaded the module and its event thread listens.
portal_ready() {
  [ "$(cfg_get portal.enable)" = 1 ] || return 0
  # The whole state first: grep -q leaves at the first match, and a state still being
  # written would then die of SIGPIPE and fail the pipeline.
  # (Not named "state": that is the runner's folder, which in_device reads.)
  local module
  module=$(in_device "$portalmod_program" state "$root" 2>/dev/null) || return 1
  grep -q '"Listeners":[[:space:]]*[1-9]' <<<"$module"
}

# vek is up once it holds its lock and has bound its channel (its log says so).
vek_ready() {
  [ "$(lock_holder vek)" = "$(pid_of vek)" ] && grep -q "VEK start loop" "$logs/vek.log" 2>/dev/null
}

portal_address() { cfg_get lan.portal_ip; }

dnsmasq_ready() { grep -q "DHCP, IP range" "$logs/dnsmasq.log" 2>/dev/null; }

# The addresses the device's DHCP server hands out: 192.168.0.200 to .249, and on a mesh
# node its own share of .2 to .253 (mesh_dhcp_range), so that no two nodes hand out one
# address.
dhcp_range() {
  if [ -n "$mesh_node" ]; then mesh_dhcp_range; else echo 192.168.0.200,192.168.0.249; fi
}

# The device's DHCP and DNS server (dnsmasq, only in the device's own network): addresses
# on br0 (dhcp_range), with the device as router and DNS server and the URL of the
# captive-portal API (option 114, HTTPS on port 8443 of the portal web server); DNS answers the names of etc/hosts.portal (the portal
# host names, which sentrad has written by now) and etc/hosts.wan, nothing else.
start_dnsmasq() {
  if [ "$(cat "$state/ns.mode" 2>/dev/null)" = none ]; then
    echo "device: no DHCP and DNS server on the machine's own network" >&2
    return 0
  fi
  # The API's URI names the first portal host name (the portal web server's certificate
  # is for it), as sentrad wrote it first into etc/hosts.portal.
  local portal_name
  portal_name=$(awk 'NR == 1 { print $2 }' "$root/etc/hosts.portal" 2>/dev/null)
  : >"$logs/dnsmasq.log"
  # No group change (an empty --group): in an ordinary user's namespace setgroups is
  # refused, and dnsmasq would stop at "failed to change group-id".  No ping of an address
  # before it is offered (--no-ping): dnsmasq waits up to 3 s for the answer with every
  # other client's request held behind it, so guests arriving together waited seconds
  # each; the range's addresses are handed out by this server alone.
  start_program dnsmasq "$logs/dnsmasq.log" dnsmasq --keep-in-foreground --conf-file=/dev/null \
    --user=root --group= --pid-file= --log-facility=- --no-resolv --no-hosts --no-poll \
    --interface=br0 --bind-interfaces --no-ping \
    --addn-hosts="$root/etc/hosts.portal" --addn-hosts="$root/etc/hosts.wan" \
    --dhcp-range="$(dhcp_range)",255.255.255.0,1h \
    --dhcp-option=option:router,192.168.0.1 --dhcp-option=option:dns-server,192.168.0.1 \
    --dhcp-option=114,"https://$portal_name:8443/captive-portal/api" \
    --dhcp-leasefile="$root/var/run/dnsmasq.leases"
  wait_ready dnsmasq "$logs/dnsmasq.log" dnsmasq_ready
}

arttool_ready() { [ -p "$root/var/art/art.in" ] && [ -p "$root/var/art/art.out" ]; }

# The network-control modules are up once their own probe came back through the broker.
netctrl_ready() { grep -q "^netctrl: $(pid_of netctrl) listening" "$logs/netctrl.log" 2>/dev/null; }

portal_web_ready() { grep -q "portal_web: listening" "$state/portal_web.out" 2>/dev/null; }

meshagent_ready() { grep -q "meshagent: node .* up" "$logs/meshagent.log" 2>/dev/null; }
