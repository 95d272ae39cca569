"""Faults of a mesh's backhaul (the namespace with the bridge bh0 that the runner made,
tools/runner/mesh.sh): one node cut off it with nftables, and delay with jitter on every
node's link through vde_switch and wirefilter (this kernel has no netem)."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from venuelib import hosts


def backhaul_pid(mesh_folder):
    with open(os.path.join(mesh_folder, "run/backhaul.pid")) as f:
        return int(f.read())


def _nft(pid, script):
    r = subprocess.run(["nsenter", "-t", str(pid), "-n", "nft", "-f", "-"], input=script, capture_output=True,
                       text=True)
    if r.returncode != 0:
        raise RuntimeError("nft in the backhaul: " + r.stderr.strip())


class Cut:
    """Node `number` cut off the backhaul: its link's frames dropped on the bridge, both
    ways, until `heal`."""

    TABLE = "venuecut"

    def __init__(self, mesh_folder, number):
        self.pid = backhaul_pid(mesh_folder)
        self.link = "bh%d" % number

    def start(self):
        _nft(self.pid, "table bridge %s {\n chain forward {\n  type filter hook forward priority 0;\n"
                       '  iifname "%s" drop\n  oifname "%s" drop\n }\n}\n' % (self.TABLE, self.link, self.link))

    def heal(self):
        _nft(self.pid, "delete table bridge %s\n" % self.TABLE)


class Delay:
    """Every node's backhaul link through a wirefilter that delays each frame by
    `ms` +- `jitter` ms, both ways: the node's link moves from bh0 to a bridge of its own
    with tap A, vde_switch on A, wirefilter between the switch and tap B, and B on bh0."""

    def __init__(self, mesh_folder, numbers, ms, jitter):
        self.pid = backhaul_pid(mesh_folder)
        self.numbers = list(numbers)
        self.spec = "%d+%d" % (ms, jitter)
        self.dir = tempfile.mkdtemp(prefix="venue-vde.")
        self.filters = []
        self.switch_pids = []

    def start(self):
        for n in self.numbers:
            link, br, a, b = "bh%d" % n, "vbr%d" % n, "vta%d" % n, "vtb%d" % n
            hosts.ip_batch(self.pid, [
                "link add %s type bridge" % br,
                "tuntap add %s mode tap" % a,
                "tuntap add %s mode tap" % b,
                "link set %s master %s" % (link, br),
                "link set %s master %s up" % (a, br),
                "link set %s up" % br,
                "link set %s master bh0 up" % b,
            ])
            sock = os.path.join(self.dir, "sw%d" % n)
            pidfile = sock + ".pid"
            log = open(sock + ".log", "ab")
            try:
                subprocess.run(["nsenter", "-t", str(self.pid), "-n", "vde_switch", "--daemon", "--hub", "--tap", a,
                                "--sock", sock, "--pidfile", pidfile], stdin=subprocess.DEVNULL, stdout=log,
                               stderr=log, check=True, timeout=10)
                self.switch_pids.append(_wait_pidfile(pidfile))
                self.filters.append(subprocess.Popen(
                    ["nsenter", "-t", str(self.pid), "-n", "sh", "-c",
                     'sleep infinity | exec wirefilter -v "$0:tap://$1" -d "$2"', sock, b, self.spec],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True))
            finally:
                log.close()

    def stop(self):
        for p in self.filters:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            p.wait()
        for pid in self.switch_pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        lines = []
        for n in self.numbers:
            lines += ["link set bh%d master bh0" % n, "link del vta%d" % n, "link del vtb%d" % n,
                      "link del vbr%d" % n]
        deadline = time.monotonic() + 5
        while any(os.path.exists("/proc/%d" % pid) for pid in self.switch_pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        hosts.ip_batch(self.pid, lines)
        shutil.rmtree(self.dir, ignore_errors=True)


def _wait_pidfile(path):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text.isdigit():
                return int(text)
        except OSError:
            pass
        time.sleep(0.02)
    raise RuntimeError("vde_switch did not start (%s)" % path)


def round_trip(node, to_address, port=8883, count=5):
    """The round trip from a node to a port on the backhaul, in ms: the median time of
    `count` TCP connects (a SYN and its answer), or None when none connected."""
    out = []

    def measure():
        hosts.enter(node.ns_pid)
        for _ in range(count):
            t = time.monotonic()
            try:
                with socket.create_connection((to_address, port), timeout=3):
                    out.append((time.monotonic() - t) * 1000)
            except OSError:
                pass

    t = threading.Thread(target=measure)
    t.start()
    t.join()
    return round(sorted(out)[len(out) // 2], 2) if out else None
