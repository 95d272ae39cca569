# shellcheck shell=bash
# The configuration of a new device.
# Sourced by tools/device (not a command).

cfg() { "$cfgtool_program" --root "$root" "$@" >/dev/null; }

# A configuration value of the device, empty when it has none.
cfg_get() { "$cfgtool_program" --root "$root" get "$1" 2>/dev/null || true; }

# The configuration of a new device: the portal's defaults (portal.defaults, which an
# installed gateway gets too), and as the factory would leave it, a Wi-Fi identity, the
# factory keys the information report shows, and the board's ports and flash mount.
write_defaults() {
  local key value
  while read -r key value; do
    case $key in '' | '#'*) continue ;; esac
    cfg set "$key" "$value"
  done <"$repo/tools/runner/portal.defaults"
  while read -r key value; do
    cfg set "$key" "$value"
  done <<'EOT'
sys.targets en
wlan0_maxbss 4
wlan0.0_bss_ssid Router-Sim
wlan0_countrycode US
wl2g.public.power high
wl5g.public.power middle
wan1.uprate 1000
wan1.downrate 1000
wans.flag 1
wan1.macaddr 02:5E:00:00:00:02
EOT
  while read -r key value; do
    cfg --area factory set "$key" "$value"
  done <<'EOT'
HW_NIC0_ADDR 025E00000001
VQ_VEK_SN SIM000000000000001
VQ_RF_TSFLAG 0
VQ_THRPUT_TSTFLAG 0
VQ_FINISH_TSTFLAG 0
RFTestFlag 0
VQ_MESH_ID sim-mesh
EOT
  cfg set sys.ports 0123
  cfg commit
  cfg commit-factory
  # The board, in the IO driver stand-in: a WAN port and three LAN ports, one of them
  # with a link, and the configuration partition mounted.
  local iof=("$build/devsim/iofctl" --root "$root")
  "${iof[@]}" port 0 class wan link up speed 1000 duplex full >/dev/null
  "${iof[@]}" port 1 class lan link up speed 1000 duplex full >/dev/null
  "${iof[@]}" port 2 class lan >/dev/null
  "${iof[@]}" port 3 class lan >/dev/null
  "${iof[@]}" mount /dev/mtdblock5 /cfg jffs2 >/dev/null
  # A channel key of the device's own (the station inside the device reads it too).
  (umask 077 && openssl rand -hex 8 | tr -d '\n' >"$root/etc/vek.key")
}
