"""Guest hosts: a network namespace each, with eth0 a veth whose other end sits on a
node's br0, and the threads that work inside them.

A guest's namespace is held by a process that only sleeps and dies with the driver
(parent-death signal), so nothing is left behind when the driver ends, however it ends.
A thread enters a guest with `enter`: setns() moves only the calling thread, and what it
opens or starts after that (sockets, udhcpc) lives in the guest's network.
"""
import ctypes
import os
import signal
import subprocess
import time

CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def netns_of(pid):
    return os.readlink("/proc/%d/ns/net" % pid)


def enter(pid):
    """Moves the calling thread into the network namespace of process `pid`."""
    fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns: " + os.strerror(err))
    finally:
        os.close(fd)


def ip_batch(ns_pid, lines):
    """Runs `ip -batch` with `lines` in the network namespace of process `ns_pid`."""
    if not lines:
        return
    r = subprocess.run(["nsenter", "-t", str(ns_pid), "-n", "ip", "-batch", "-"],
                       input="\n".join(lines) + "\n", capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("ip -batch in %d: %s" % (ns_pid, r.stderr.strip()))


class Guest:
    """One guest: its name, MAC, the index that names its veth, its address once it has
    one, and the node whose bridge it is on."""

    def __init__(self, index, mac):
        self.index = index
        self.name = "g%d" % index
        self.mac = mac
        self.veth = "gv%d" % index
        self.holder = None
        self.ip = None
        self.node = None

    @property
    def pid(self):
        return self.holder.pid


def mac_of(index, prefix="02:76"):
    return "%s:00:00:%02x:%02x" % (prefix, index >> 8 & 255, index & 255)


def make_guests(indexes, node_of, prefix="02:76", static=None):
    """Makes the guests `indexes`, each on the bridge of node_of(index) (an object with
    `ns_pid`); with `static` (index -> address) each gets that address and a route, else
    eth0 comes up without an address, for DHCP.  Returns the guests by index."""
    guests = {}
    for i in indexes:
        g = Guest(i, mac_of(i, prefix))
        g.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    preexec_fn=_die_with_parent)
        g.node = node_of(i)
        guests[i] = g
    own = netns_of(os.getpid())
    deadline = time.monotonic() + 20
    for g in guests.values():
        while True:
            try:
                if netns_of(g.pid) != own:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or g.holder.poll() is not None:
                raise RuntimeError("the namespace of guest %s did not come up" % g.name)
            time.sleep(0.01)
    by_node = {}
    for g in guests.values():
        by_node.setdefault(g.node, []).append(g)
    for node, members in by_node.items():
        lines = []
        for g in members:
            lines.append("link add %s type veth peer name eth0 address %s netns %d" % (g.veth, g.mac, g.pid))
            lines.append("link set %s master br0 up" % g.veth)
        ip_batch(node.ns_pid, lines)
    for g in guests.values():
        lines = ["link set lo up", "link set eth0 up"]
        if static:
            g.ip = static[g.index]
            lines += ["addr add %s/24 dev eth0" % g.ip, "route add default via 192.168.0.1"]
        ip_batch(g.pid, lines)
    return guests


def move(guest, to_node):
    """Moves the guest's veth from its node's bridge to `to_node`'s, as a phone roams
    from one access point to another; the guest's link goes down and up, as it does
    when a phone associates again, and its neighbour entries go with it."""
    ip_batch(guest.node.ns_pid, ["link set %s netns %d" % (guest.veth, to_node.ns_pid)])
    ip_batch(to_node.ns_pid, ["link set %s master br0 up" % guest.veth])
    ip_batch(guest.pid, ["neigh flush dev eth0"])
    guest.node = to_node
    wait_link(guest)


def wait_link(guest, seconds=5.0):
    """Waits until the guest's link carries frames (its eth0 has carrier and its port on
    the bridge forwards), as a phone sends only once it is associated: a first packet
    into a link still coming up is lost, and TCP sends its SYN again only a second
    later."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        link = subprocess.run(["nsenter", "-t", str(guest.pid), "-n", "ip", "-o", "link", "show", "eth0"],
                              capture_output=True, text=True).stdout
        port = subprocess.run(["nsenter", "-t", str(guest.node.ns_pid), "-n", "bridge", "link", "show", "dev",
                               guest.veth], capture_output=True, text=True).stdout
        if "LOWER_UP" in link and "state forwarding" in port:
            return
        time.sleep(0.01)


def wait_unlinked(guests, seconds=30.0):
    """Waits until none of `guests` has its eth0 any more: a namespace that goes takes
    both ends of its veths with it, but the kernel tears a namespace down in the
    background, the slower the more links it had."""
    deadline = time.monotonic() + seconds
    left = list(guests)
    while True:
        left = [g for g in left if subprocess.run(["nsenter", "-t", str(g.pid), "-n", "ip", "link", "show", "eth0"],
                                                   capture_output=True).returncode == 0]
        if not left:
            return
        if time.monotonic() > deadline:
            raise RuntimeError("the links of %d guests outlived their node's namespace by %d s" % (len(left), seconds))
        time.sleep(0.05)


def unplug(guest):
    """Takes the guest off its node's network (its veth goes)."""
    ip_batch(guest.node.ns_pid, ["link del %s" % guest.veth])


def remove_all(guests):
    for g in guests.values():
        if g.holder and g.holder.poll() is None:
            g.holder.kill()
    for g in guests.values():
        if g.holder:
            g.holder.wait()
