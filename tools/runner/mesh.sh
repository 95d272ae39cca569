# shellcheck shell=bash
# The mesh of tools/device (sourced by it): N devices whose brokers are bridged over a
# backhaul network.
#
#   <folder>/nodes      the number of nodes
#   <folder>/run/       the runner's own: the backhaul's namespace holder
#   <folder>/node<i>/   node i, a device folder of its own: node1 is the router
#                       ("mesh.mode" 0, run-time "mesh.role" 0), the others satellites
#                       ("mesh.mode" 1, "mesh.role" 1)
#
# The backhaul is a network namespace of its own with the bridge "bh0"; node i's
# "mesh0" (10.77.0.<i>/24) is a veth pair into it.  Each node's broker listens there on
# port 8883 for TLS with a pre-shared key only: the key of devsim/broker/meshkey (derived from
# the factory "VQ_MESH_KEY", identity "VQ_MESH_ID"), the same on every node of the
# mesh.  Every node bridges to every other node and only takes what that node's mesh
# agent publishes under mesh/link/, which arrives as mesh/from/ (devsim/meshagent/agent.h);
# a peer may write nothing else and read nothing else.  So every message crosses a link
# on the socket its broker accepted, where the broker turns Nagle's algorithm off (it
# leaves it on for the sockets of its own bridges: a message sent there behind another
# one waited for the peer's delayed acknowledgement, some 40 ms).

mesh_node= # the node being brought up; empty outside a mesh
mesh_dir=
mesh_secret= # the factory mesh key new nodes get
mesh_port=8883

mesh_addr() { echo "10.77.0.$1"; }

# Node i's share of the guests' addresses 192.168.0.2 to .253: a mesh's nodes share one
# LAN address plan, each with a DHCP server of its own.
mesh_dhcp_range() {
  local size first
  size=$((252 / $(cat "$mesh_dir/nodes")))
  first=$((2 + (mesh_node - 1) * size))
  echo "192.168.0.$first,192.168.0.$((first + size - 1))"
}

# The namespace of the backhaul with its bridge, kept by a process that only sleeps.
mesh_backhaul() {
  state=$mesh_dir/run
  mkdir -p "$state"
  running backhaul && return 0
  setsid unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
  local pid=$! ns
  record backhaul "$pid"
  for _ in $(seq 100); do
    ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null || true)
    if [ -n "$ns" ] && [ "$ns" != "$(readlink /proc/self/ns/net)" ]; then
      nsenter -t "$pid" -n sh -c 'ip link set lo up && ip link add bh0 type bridge && ip link set bh0 up'
      return
    fi
    sleep 0.05
  done
  return 1
}

# The mesh key of this mesh: the one its nodes have, else a new one.
mesh_key() {
  local node key
  for node in "$mesh_dir"/node*/; do
    [ -e "$node/etc/cfm/cfm.db" ] || continue
    key=$("$cfgtool_program" --root "$node" --area factory get VQ_MESH_KEY 2>/dev/null) || continue
    echo "$key"
    return 0
  done
  openssl rand -hex 16
}

# The factory and configuration values of a new node (after write_defaults).
mesh_defaults() {
  cfg --area factory set VQ_MESH_KEY "$mesh_secret"
  cfg --area factory set HW_NIC0_ADDR "$(printf '025E0000%02X01' "$mesh_node")"
  if [ "$mesh_node" -gt 1 ]; then
    cfg set mesh.mode 1
  fi
  cfg commit
  cfg commit-factory
}

# The broker's backhaul listener and its bridges to the other nodes, and who may do what
# there.  The files hold the key: mode 600, in a folder of mode 700.
mesh_broker_conf() {
  local dir=$root/etc/mosquitto.d psk=$root/etc/mesh.psk line id key k
  mkdir -p "$dir"
  chmod 700 "$dir" "$root/etc"
  in_device "$build/devsim/broker/meshkey" "$psk" || return 1
  line=$(cat "$psk")
  id=${line%%:*}
  key=${line#*:}
  (
    umask 077
    # The broker's rules hold for all its listeners: the device's own processes on its
    # socket (tools without a user name, the host bus as "device") may do anything.
    cat >"$root/etc/mesh.acl" <<EOT
topic readwrite #
topic read \$SYS/#
user device
topic readwrite #
topic read \$SYS/#
# A bridge of the mesh: what the agents send each other, nothing else.
user $id
topic write mesh/from/#
topic read mesh/link/#
EOT
    {
      echo "# The mesh backhaul of node $mesh_node (written by tools/device)."
      echo "# Small messages go out at once, not held for the peer's acknowledgement."
      echo "set_tcp_nodelay true"
      echo "listener $mesh_port $(mesh_addr "$mesh_node")"
      echo "psk_hint $id"
      echo "psk_file $psk"
      # Only a client with the mesh's key gets in, named by its identity.
      echo "use_identity_as_username true"
      echo "acl_file $root/etc/mesh.acl"
      echo "tls_version tlsv1.2"
      for k in $(seq "$(cat "$mesh_dir/nodes")"); do
        [ "$k" -ne "$mesh_node" ] || continue
        cat <<EOT
connection node$mesh_node-node$k
address $(mesh_addr "$k"):$mesh_port
bridge_identity $id
bridge_psk $key
bridge_tls_version tlsv1.2
cleansession true
keepalive_interval 5
restart_timeout 1 2
notifications true
notifications_local_only true
try_private false
topic # in 1 mesh/from/ mesh/link/
EOT
      done
    } >"$dir/mesh.conf"
  )
}

# Joins the device's namespace (up, broker not yet started) to the backhaul.
mesh_join() {
  local bh dev
  bh=$(cat "$mesh_dir/run/backhaul.pid")
  dev=$(pid_of ns)
  [ -n "$dev" ] || { echo "device: a mesh node needs a network namespace" >&2; return 1; }
  # The end of an earlier run of this node may still be going away.
  nsenter -t "$bh" -n ip link del "bh$mesh_node" 2>/dev/null || true
  nsenter -t "$bh" -n ip link add "bh$mesh_node" type veth peer name mesh0 netns "$dev" &&
    nsenter -t "$bh" -n ip link set "bh$mesh_node" master bh0 up &&
    in_device sh -c "ip addr add $(mesh_addr "$mesh_node")/24 dev mesh0 && ip link set mesh0 up" || {
    echo "device: cannot join node $mesh_node to the backhaul" >&2
    return 1
  }
  cfg --area tmp set mesh.role "$([ "$mesh_node" -eq 1 ] && echo 0 || echo 1)"
  mesh_broker_conf || { echo "device: cannot write the backhaul configuration of node $mesh_node" >&2; return 1; }
}

mesh_up() {
  local count=$1 i
  case $count in '' | *[!0-9]*) die "--mesh takes the number of nodes" ;; esac
  [ "$count" -ge 2 ] && [ "$count" -le 50 ] || die "a mesh has 2 to 50 nodes"
  [ "$(id -u)" -eq 0 ] || die "a mesh needs root (its network namespaces are joined by veth pairs)"
  mesh_dir=$(mkdir -p "$2" && cd "$2" && pwd)
  echo "$count" >"$mesh_dir/nodes"
  mesh_backhaul || { mesh_down "$mesh_dir"; die "cannot make the backhaul network"; }
  mesh_secret=$(mesh_key)
  # The nodes come up side by side; a bridge to a node not up yet is retried.
  local pids=() failed=
  for i in $(seq "$count"); do
    mesh_node=$i
    set_paths "$mesh_dir/node$i"
    running sentrad && running meshagent && continue
    (device_up) >"$mesh_dir/run/node$i.out" 2>&1 &
    pids+=("$!:$i")
  done
  for i in "${pids[@]}"; do
    wait "${i%%:*}" && continue
    failed=1
    echo "device: node${i#*:} did not come up:" >&2
    cat "$mesh_dir/run/node${i#*:}.out" >&2
  done
  if [ -n "$failed" ]; then
    mesh_down "$mesh_dir" >/dev/null
    exit 1
  fi
  mesh_bridges_up "$count" || { mesh_down "$mesh_dir" >/dev/null; die "the bridges of the mesh did not come up"; }
  mesh_report
  BUILD_DIR=$build "$repo/tools/devstatus" --health "$mesh_dir" || {
    echo "device: the mesh runs on as it is: tools/device status $mesh_dir shows more" >&2
    exit 1
  }
}

# Waits up to 15 seconds until every node's bridges are connected (each broker keeps the
# state of its bridges in retained "$SYS/broker/connection/<bridge>/state" messages).
mesh_bridges_up() {
  local count=$1 i up
  for i in $(seq "$count"); do
    for _ in $(seq 150); do
      up=$(mosquitto_sub --unix "$(bus_path "$mesh_dir/node$i")" -t '$SYS/broker/connection/+/state' -C $((count - 1)) \
        -W 1 2>/dev/null | grep -c '^1$' || true)
      [ "$up" -ge $((count - 1)) ] && continue 2
      sleep 0.1
    done
    echo "device: node$i has $up of its $((count - 1)) bridges up" >&2
    return 1
  done
}

mesh_down() {
  local dir node
  dir=$(cd "$1" && pwd)
  for node in "$dir"/node*/; do
    set_paths "$node"
    [ ! -d "$state" ] || cmd_down_quiet
  done
  state=$dir/run
  stop_program backhaul
  echo "mesh down in $dir"
}

mesh_stay_up() {
  trap 'echo; mesh_down "$mesh_dir"; exit 0' INT TERM HUP
  echo "  (Ctrl-C stops the mesh)"
  while :; do
    sleep 1 &
    wait $! || true
  done
}

mesh_report() {
  local at=$mesh_dir i count
  count=$(cat "$mesh_dir/nodes")
  case $at in "$PWD"/*) at=${at#"$PWD"/} ;; esac
  echo "mesh of $count nodes up in $mesh_dir (backhaul 10.77.0.0/24, bridges on port $mesh_port)"
  for i in $(seq "$count"); do
    printf '  node%-3s %-9s %s  %s\n' "$i" "$([ "$i" -eq 1 ] && echo router || echo satellite)" \
      "$(mesh_addr "$i")" "$at/node$i"
  done
  cat <<EOT
  try         tools/device exec $at/node2 portalctl login 02:00:00:00:00:17 192.168.0.17 demo demo1234
              tools/device exec $at/node1 portalctl users
              tools/device exec $at/node1 sh -c 'mosquitto_sub --unix "\$BUS_SOCKET" -t "mesh/#" -v'
  stop        tools/device down $at
EOT
}
