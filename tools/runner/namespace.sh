# shellcheck shell=bash
# The device's network namespace: its holder process, and the prefix that runs a
# command inside the device.
# Sourced by tools/device (not a command).

# an ordinary user, user) namespace, so that later commands can join them.
start_namespace() {
  local mode=none
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    mode=net
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    mode=user
  fi
  echo "$mode" >"$state/ns.mode"
  case $mode in
    net) setsid unshare --net sleep infinity </dev/null >/dev/null 2>&1 & ;;
    user) setsid unshare --user --map-root-user --net sleep infinity </dev/null >/dev/null 2>&1 & ;;
    none)
      echo "device: no private network namespace here (needs root or user namespaces);" \
        "the device shares the machine's network" >&2
      rm -f "$root/var/run/netns"
      return 0 ;;
  esac
  local pid=$!
  record ns "$pid"
  # The holder is ready once it sits in a network namespace other than ours.
  for _ in $(seq 100); do
    local ns
    ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null || true)
    if [ -n "$ns" ] && [ "$ns" != "$(readlink /proc/self/ns/net)" ]; then
      # A bridge takes the lowest MAC of its ports unless its own is set: it is pinned,
      # as a device's LAN MAC is, or guests that come and go (a roam moves a guest's link
      # to another node's bridge) would change it under the neighbour entries of the rest.
      in_device sh -c 'ip link set lo up &&
        { ip link add br0 type bridge 2>/dev/null || ip link add br0 type dummy 2>/dev/null ||
          ip tuntap add br0 mode tap; } &&
        set -- $(ip -br link show br0) && ip link set br0 address "$3" &&
        ip addr add 192.168.0.1/24 dev br0 && ip link set br0 up' || {
        echo "device: cannot set up the network of the device" >&2
        return 1
      }
      # The device's network commands are the real ones in here (devsim/devbin/devbin.sh).
      in_device readlink /proc/self/ns/net >"$root/var/run/netns"
      return 0
    fi
    sleep 0.05
  done
  echo "device: the network namespace did not come up" >&2
  return 1
}

# The command prefix that puts a program inside the device: its namespaces (when it has
# any) and its environment.
device_prefix() {
  local mode pid bus
  mode=$(cat "$state/ns.mode" 2>/dev/null || echo none)
  bus=$(bus_path "$root")
  pid=$(pid_of ns)
  local bin=${installed:+$state/installed-bin:}
  prefix=(env DEVICE_ROOT="$root" BUS_SOCKET="$bus" PORTALMOD="$(program devsim/portalmod/portalmod)"
    PATH="$repo/devsim/devbin:$bin$repo/tools:$build/tools:$build/devsim:$build/devsim/portalmod:$build/devsim/netctrl:$build/devsim/broker:$PATH:/usr/sbin:/sbin")
  case $mode in
    net) prefix+=(nsenter -t "$pid" -n) ;;
    user) prefix+=(nsenter -t "$pid" -U -n --preserve-credentials) ;;
  esac
}

in_device() {
  local prefix
  device_prefix
  "${prefix[@]}" "$@"
}
