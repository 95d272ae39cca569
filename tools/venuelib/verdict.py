"""What every guest was told, held against what the devices hold at the end: the
guests' own history (Jepsen's habit) checked against the on-line tables and the
modules."""
import collections
import threading
import time

# A guest's last answer, by kind.
OK = "ok"            # "You can use the internet now." or "This device is already online."
REFUSED = "refused"  # "Wrong user name or password."
NO_ANSWER = "no-answer"  # "The portal did not answer in time."
NONE = "none"        # no HTTP answer at all (connection refused, reset, timed out)
OTHER = "other"      # any other page


class Tries:
    """The tries of one guest's login: (kind, seconds from its submit to the answer,
    monotonic time of the answer, text) each."""

    def __init__(self):
        self.tries = []
        self.submitted = None

    def add(self, kind, started, text=""):
        now = time.monotonic()
        self.tries.append((kind, now - started, now, text))

    @property
    def last(self):
        return self.tries[-1] if self.tries else None


class Counter:
    """Counts answers; sets `reached` once `target` answers came."""

    def __init__(self, target):
        self.target = target
        self.count = 0
        self.lock = threading.Lock()
        self.reached = threading.Event()
        if target <= 0:
            self.reached.set()

    def answer(self):
        with self.lock:
            self.count += 1
            if self.count >= self.target:
                self.reached.set()


def doubled(rows):
    """Rows whose address or MAC another row has too."""
    by_ip = collections.Counter(ip for ip, _ in rows)
    by_mac = collections.Counter(mac for _, mac in rows)
    return [(ip, mac) for ip, mac in rows if by_ip[ip] > 1 or by_mac[mac] > 1]


def compare_node(node_name, rows, module, expected, either=()):
    """The faults of one node's state against the addresses that should be on line
    (`expected`, address -> MAC; those in `either` may be off line too): a list of
    lines, empty when all is right."""
    faults = []
    if module is None:
        return ["%s: the portal module does not answer" % node_name]
    table_ips = {ip for ip, _ in rows}
    for ip, mac in doubled(rows):
        faults.append("%s: doubled row %s %s" % (node_name, ip, mac))
    for ip, n in collections.Counter(module).items():
        if n > 1:
            faults.append("%s: %s is %d times in the module" % (node_name, ip, n))
    if table_ips != set(module):
        faults.append("%s: table != module (only in the table: %s; only in the module: %s)" % (
            node_name, sorted(table_ips - set(module))[:10], sorted(set(module) - table_ips)[:10]))
    missing = sorted(set(expected) - table_ips - set(either))
    extra = sorted(table_ips - set(expected))
    if missing:
        faults.append("%s: %d told on line but not in the table: %s" % (node_name, len(missing), missing[:10]))
    if extra:
        faults.append("%s: %d in the table but not on line: %s" % (node_name, len(extra), extra[:10]))
    for ip, mac in rows:
        if ip in expected and expected[ip] != mac:
            faults.append("%s: %s has MAC %s in the table, the guest has %s" % (node_name, ip, mac, expected[ip]))
    return faults


def percentiles(values, points=(50, 95, 99)):
    """{"p50": ..., "p95": ..., "p99": ..., "max": ...} of `values` (nearest rank), or
    {} when there are none."""
    if not values:
        return {}
    v = sorted(values)
    out = {}
    for p in points:
        rank = max(1, -(-p * len(v) // 100))
        out["p%d" % p] = round(v[rank - 1], 3)
    out["max"] = round(v[-1], 3)
    out["count"] = len(v)
    return out
