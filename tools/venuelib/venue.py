"""The venue: a mesh of nodes and hundreds of guests that arrive within seconds, log in
through the portal, roam, leave or are kicked, while nodes and the backhaul fail; checked
at the end and measured (tools/venue)."""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from venuelib import backhaul, hosts, node, report, verdict
from venuelib.guests import Phone

FAULTS = ("sentrad-kill", "broker-kill", "module-reload", "delay", "cut", "satellite-stop")
# Faults while guests arrive, then those that take a node or its link away for longer.
DURING = ("sentrad-kill", "broker-kill", "module-reload", "delay")
CONVERGE_MAX_S = 60.0
RELOGIN_ROUNDS = 5
RELOGIN_PAUSE_S = 1.0
KICK_WAIT_S = 10.0


class Venue:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.folder = os.path.abspath(a.folder)
        self.nodes = [node.Node(os.path.join(self.folder, "node%d" % i), i) for i in range(1, a.nodes + 1)]
        self.phones = []
        self.faults = []       # {"kind", "node", "start", "end", "converged"}
        self.samples = []      # (t, node, program, cpu s, rss KiB)
        self.kicks = []        # {"ip", "how", "seconds"}
        self.notes = []
        self.start = None
        self.stop_sampling = threading.Event()
        self.lock = threading.Lock()

    # Bringing it up.

    def up(self):
        node.run(["tools/device", "down", self.folder], check=False)
        shutil.rmtree(self.folder, ignore_errors=True)
        node.run(["tools/device", "up", "-d", "--mesh", str(self.a.nodes), self.folder], timeout=900)
        # The login page of odd nodes asks for a password, of even nodes for one key.
        for n in self.nodes:
            if n.number % 2 == 0:
                node.run([os.path.join(node.build_dir(), "tools/cfgtool"), "--root", n.root, "set",
                          "portal.webauth.type", "2"])
        count = self.a.guests
        slots = 252 // self.a.nodes
        if (count + self.a.nodes - 1) // self.a.nodes > slots:
            raise SystemExit("tools/venue: %d guests on %d nodes: a node's DHCP share holds %d" % (
                count, self.a.nodes, slots))
        home = {i: self.nodes[(i - 1) % self.a.nodes] for i in range(1, count + 1)}
        guests = hosts.make_guests(range(1, count + 1), lambda i: home[i])
        self.guests = guests
        for i, g in guests.items():
            arrival = self.rng.uniform(0, self.a.arrive)
            wrong_first = i % 8 == 1
            self.phones.append(Phone(g, home[i], arrival, wrong_first, self.a.seed * 1000 + i))

    # Measuring.

    def now(self):
        return time.monotonic() - self.start

    def sampler(self):
        while not self.stop_sampling.wait(1.0):
            t = self.now()
            for n in self.nodes:
                for program, (cpu, rss) in n.sample().items():
                    self.samples.append((round(t, 2), n.name, program, cpu, rss))

    def on_line_by(self, t):
        """The guests told they are on line by monotonic time t (and not gone since)."""
        return {p.guest.ip for p in self.phones if "online" in p.t and p.t["online"] <= t and not p.left}

    def converged(self, since, record):
        """Seconds from `since` until every node's table and module hold every guest that
        was on line at `since`; None when that did not come within CONVERGE_MAX_S (and
        record["missing"] says what each node lacked)."""
        wanted = self.on_line_by(since)
        deadline = time.monotonic() + CONVERGE_MAX_S
        while True:
            missing = {}
            for n in self.nodes:
                table = wanted - {ip for ip, _ in n.online()}
                module = wanted - set(n.module_users() or [])
                if table or module:
                    missing[n.name] = {"table": sorted(table), "module": sorted(module)}
            if not missing:
                return round(time.monotonic() - since, 3)
            if time.monotonic() > deadline:
                record["missing"] = missing
                return None
            time.sleep(0.1)

    # Faults.

    def fault(self, kind):
        a, last = self.a, self.nodes[-1]
        record = {"kind": kind, "start": round(self.now(), 2)}
        t_end = None
        if kind == "sentrad-kill":
            n = self.nodes[1]
            record["node"] = n.name
            n.kill_and_restart("sentrad", signal.SIGKILL)
        elif kind == "broker-kill":
            n = self.nodes[0]
            record["node"] = n.name
            n.broker_restart(kill9=True)
        elif kind == "module-reload":
            n = last
            record["node"] = n.name
            loads = n.module_loads()
            n.exec(["sh", "-c", 'mosquitto_pub --unix "$BUS_SOCKET" -q 1 -t portal.restart -n'])
            # sentrad carries a restart out once requests have stopped for 0.2 s (at most
            # 2 s later): it loads the module again and drops every on-line user, and the
            # mesh copies that.  Then the guests try the internet until none is held.
            deadline = time.monotonic() + CONVERGE_MAX_S
            while n.module_loads() == loads and time.monotonic() < deadline:
                time.sleep(0.05)
            record["reloaded after s"] = round(time.monotonic() - self.start - record["start"], 2)
            for _ in range(RELOGIN_ROUNDS):
                time.sleep(RELOGIN_PAUSE_S)
                if not self.relogin(record):
                    break
        elif kind == "delay":
            record["node"] = "backhaul"
            d = backhaul.Delay(self.folder, range(1, a.nodes + 1), a.delay, a.jitter)
            record["round trip ms before"] = backhaul.round_trip(self.nodes[1], "10.77.0.1")
            d.start()
            try:
                record["round trip ms during"] = backhaul.round_trip(self.nodes[1], "10.77.0.1")
                time.sleep(a.delay_for)
            finally:
                d.stop()
        elif kind == "cut":
            record["node"] = last.name
            c = backhaul.Cut(self.folder, last.number)
            c.start()
            try:
                time.sleep(a.cut)
            finally:
                c.heal()
        elif kind == "satellite-stop":
            record["node"] = last.name
            self.satellite_stop(last, record)
        t_end = time.monotonic()
        record["end"] = round(t_end - self.start, 2)
        record["converged s"] = self.converged(t_end, record)
        with self.lock:
            self.faults.append(record)
        print("fault %-15s on %-8s %6.2f..%6.2f s, converged %s s after its end" % (
            kind, record["node"], record["start"], record["end"], record["converged s"]), flush=True)

    def relogin(self, record):
        """Every guest that was on line tries the internet; those held log in again.
        True when any was held."""
        t = time.monotonic()
        before = [p for p in self.phones if "online" in p.t and p.t["online"] < t and not p.left]
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            again = list(pool.map(lambda p: p.again_if_held(), before))
        record["dropped"] = record.get("dropped", 0) + sum(1 for x in again if x is not None)
        record["logged in again"] = record.get("logged in again", 0) + sum(1 for x in again if x)
        record["log in again s"] = round(time.monotonic() - t, 2)
        return any(x is not None for x in again)

    def satellite_stop(self, n, record):
        away = [p for p in self.phones if p.guest.node is n and p.guest.ip and not p.left]
        node.run(["tools/device", "down", n.root])
        time.sleep(self.a.stop_for)
        hosts.wait_unlinked([p.guest for p in away])
        node.run(["tools/device", "up", "-d", "--mesh", str(self.a.nodes), self.folder], timeout=600)
        # Its guests' links went with it: each gets a new one on the node that came back
        # and asks for its address again, as a phone does when its access point is back.
        lines = []
        for p in away:
            lines.append("link add %s type veth peer name eth0 address %s netns %d" % (
                p.guest.veth, p.guest.mac, p.guest.pid))
            lines.append("link set %s master br0 up" % p.guest.veth)
        hosts.ip_batch(n.ns_pid, lines)
        for p in away:
            hosts.ip_batch(p.guest.pid, ["link set eth0 up"])
        back = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            leases = list(pool.map(lambda p: p.lease_again(), away))
            moved = [p.guest.ip for p, ip in zip(away, leases) if ip != p.guest.ip]
            passes = list(pool.map(lambda p: p.after_roam(back), [p for p in away if p.told_ok]))
        record["guests back"] = len(away)
        record["lease changed"] = moved
        record["guests passing again"] = sum(1 for s in passes if s is not None)
        record["pass again s"] = verdict.percentiles([s for s in passes if s is not None])

    def faults_during(self):
        time.sleep(max(0.0, self.a.arrive * 0.25))
        for kind in DURING:
            if kind in self.a.faults:
                self.run_fault(kind)

    def run_fault(self, kind):
        try:
            self.fault(kind)
        except Exception as e:
            with self.lock:
                self.faults.append({"kind": kind, "error": "%s: %s" % (type(e).__name__, e)})
            print("fault %s FAILED: %s" % (kind, e), flush=True)

    # The run.

    def run(self):
        self.start = time.monotonic()
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()
        arrivals = [threading.Thread(target=p.arrive, args=(self.start,), daemon=True) for p in self.phones]
        for t in arrivals:
            t.start()
        injector = threading.Thread(target=self.faults_during, daemon=True)
        injector.start()
        for t in arrivals:
            t.join(timeout=max(1.0, self.start + 600 - time.monotonic()))
        injector.join()
        self.arrived_at = self.now()
        print("arrivals done at %.1f s: %d of %d on line" % (self.arrived_at, sum(p.told_ok for p in self.phones),
                                                              len(self.phones)), flush=True)
        for kind in ("cut", "satellite-stop"):
            if kind in self.a.faults:
                self.run_fault(kind)
        self.roams()
        self.leave()
        time.sleep(1.0)
        self.stop_sampling.set()
        sampler.join()

    def roams(self):
        """A share of the guests on line move to the next node's bridge and must pass
        there without a login."""
        on = [p for p in self.phones if p.told_ok]
        chosen = self.rng.sample(on, int(len(on) * self.a.roam))

        def roam(p):
            to = self.nodes[p.guest.node.number % self.a.nodes]
            frm = p.guest.node
            try:
                with self.lock:
                    hosts.move(p.guest, to)
            except RuntimeError as e:
                p.roam = (frm.name, to.name, None)
                p.failure = "its roam failed: %s" % e
                return
            t = p.roam_at = time.monotonic()
            p.roam = (frm.name, to.name, p.after_roam(t))

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(roam, chosen))
        took = [p.roam[2] for p in chosen if p.roam[2] is not None]
        print("roamed %d guests: %d pass on the new node, p99 %s s" % (
            len(chosen), len(took), verdict.percentiles(took).get("p99")), flush=True)

    def leave(self):
        """Some guests are kicked (portalctl kick on a node picked at random), some leave
        (the module reports them gone, as when a phone leaves); each must be off every
        node's module.  One watcher reads every node's module in turn and times each
        kick from its command to the first round in which no module has it."""
        on = [p for p in self.phones if p.told_ok]
        chosen = self.rng.sample(on, int(len(on) * (self.a.kick + self.a.leave)))
        kicked = set(id(p) for p in chosen[:int(len(on) * self.a.kick)])
        pending = {}  # ip -> (record, monotonic time of its command)
        done = threading.Event()

        def watch():
            while True:
                with self.lock:
                    waiting = dict(pending)
                finished = done.is_set()
                if waiting:
                    t = time.monotonic()
                    held = set()
                    for n in self.nodes:
                        users = n.module_users()
                        held |= set(waiting if users is None else users)
                    for ip, (record, at) in waiting.items():
                        if ip not in held:
                            record["seconds"] = round(t - at, 3)
                        if ip not in held or t - at > KICK_WAIT_S:
                            with self.lock:
                                pending.pop(ip, None)
                elif finished:
                    return
                time.sleep(0.02)

        def go(p):
            how = "kicked" if id(p) in kicked else "left"
            n = self.rng.choice(self.nodes) if how == "kicked" else p.guest.node
            record = {"ip": p.guest.ip, "how": how, "on": n.name, "seconds": None}
            args = ["portalctl", "kick"] + (["--kernel"] if how == "left" else []) + [p.guest.ip]
            p.left = how
            with self.lock:
                self.kicks.append(record)
                pending[p.guest.ip] = (record, time.monotonic())
            n.run_inside(args)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(go, chosen))
        done.set()
        watcher.join(timeout=KICK_WAIT_S + 30)

    # The end.

    def check(self):
        """Every check of the end; the lines of what failed."""
        failed = []
        for p in self.phones:
            g = p.guest
            if p.failure:
                failed.append("guest %s (%s): %s" % (g.name, p.home.name, p.failure))
            elif not p.told_ok:
                failed.append("guest %s: no login: %s" % (g.name, [t[3] for t in p.login.tries]))
            elif not p.passed:
                failed.append("guest %s: told it is on line, but the internet does not answer" % g.name)
            if p.wrong_first and p.page == "password" and (p.wrong is None or p.wrong[0] != verdict.REFUSED):
                failed.append("guest %s: a wrong password got %s" % (g.name, p.wrong))
            for what, at in p.early:
                failed.append("guest %s (%s, %s) passed early, at %.2f s: %s" % (
                    g.name, p.home.name, g.ip, at - self.start, what))
            if p.roam and p.roam[2] is None:
                failed.append("guest %s roamed %s -> %s and does not pass there" % ((g.name,) + p.roam[:2]))
        expected = {p.guest.ip: p.guest.mac for p in self.phones if p.told_ok and not p.left}
        states = {n.name: (n.online(), n.module_users()) for n in self.nodes}
        self.end_state = {name: {"rows": len(rows), "module users": len(module or []),
                                 "should be on line": len(expected)} for name, (rows, module) in states.items()}
        for n in self.nodes:
            rows, module = states[n.name]
            failed += verdict.compare_node(n.name, rows, module, expected)
        first = sorted(states[self.nodes[0].name][0])
        for n in self.nodes[1:]:
            if sorted(states[n.name][0]) != first:
                failed.append("%s's table differs from %s's" % (n.name, self.nodes[0].name))
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            staying = [p for p in self.phones if p.told_ok and not p.left]
            enforced = {n.name: n.enforced_users() or [] for n in self.nodes}
            for p, got in zip(staying, pool.map(lambda p: p.check_pass(), staying)):
                if got:
                    n = p.guest.node.name
                    failed.append("guest %s (%s on %s) does not pass at the end: %s (%s in %s's nftables set)" % (
                        p.guest.name, p.guest.ip, n, got, "is" if p.guest.ip in enforced[n] else "NOT", n))
            gone = [p for p in self.phones if p.left]
            for p, held in zip(gone, pool.map(lambda p: p.check_held(), gone)):
                if not held:
                    failed.append("guest %s %s, but is not held" % (p.guest.name, p.left))
        for k in self.kicks:
            if k["seconds"] is None:
                failed.append("%s (%s on %s) is still on a node after %d s" % (k["ip"], k["how"], k["on"],
                                                                               KICK_WAIT_S))
        for f in self.faults:
            if f.get("error"):
                failed.append("fault %s: %s" % (f["kind"], f["error"]))
            elif f.get("converged s") is None:
                failed.append("fault %s: no convergence within %d s: %s" % (f["kind"], CONVERGE_MAX_S,
                                                                           json.dumps(f.get("missing"))[:600]))
        for n in self.nodes:
            for program in ("sentrad", "portal_web", "mosquitto", "meshagent"):
                if not n.running(program):
                    failed.append("%s: %s does not run at the end" % (n.name, program))
            failed += n.sanitizer_reports()
        return failed


def main(argv):
    p = argparse.ArgumentParser(prog="tools/venue", description=__doc__)
    p.add_argument("--nodes", type=int, default=3, help="nodes of the mesh (default 3)")
    p.add_argument("--guests", type=int, default=250, help="guests (default 250)")
    p.add_argument("--arrive", type=float, default=10.0,
                   help="the guests arrive at random within this many seconds (default 10)")
    p.add_argument("--roam", type=float, default=0.3, help="share of the guests that roam (default 0.3)")
    p.add_argument("--kick", type=float, default=0.1, help="share that is kicked (default 0.1)")
    p.add_argument("--leave", type=float, default=0.05, help="share that leaves (default 0.05)")
    p.add_argument("--faults", default=",".join(FAULTS), help="comma-separated, or none (default: all of %s)" %
                   ", ".join(FAULTS))
    p.add_argument("--cut", type=float, default=30.0, help="seconds the backhaul is cut (default 30)")
    p.add_argument("--stop-for", type=float, default=5.0, help="seconds the satellite stays down (default 5)")
    p.add_argument("--delay", type=int, default=20, help="backhaul delay in ms (default 20)")
    p.add_argument("--jitter", type=int, default=10, help="backhaul jitter in ms (default 10)")
    p.add_argument("--delay-for", type=float, default=10.0, help="seconds of delay (default 10)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--out", default="venue-out", help="folder for venue.json, venue.png, venue.txt")
    p.add_argument("--folder", help="the mesh's folder (default: a new one under /tmp, removed at the end)")
    p.add_argument("--keep", action="store_true", help="leave the mesh up at the end")
    a = p.parse_args(argv)
    a.faults = [] if a.faults == "none" else [f for f in a.faults.split(",") if f]
    bad = [f for f in a.faults if f not in FAULTS]
    if bad:
        p.error("unknown fault %s (known: %s)" % (",".join(bad), ", ".join(FAULTS)))
    if not 2 <= a.nodes <= 8 or not 1 <= a.guests <= 250:
        p.error("2 to 8 nodes, 1 to 250 guests")
    if os.geteuid() != 0:
        sys.exit("tools/venue: needs root (the mesh and its guests are joined by veth pairs)")
    own = a.folder is None
    a.folder = a.folder or tempfile.mkdtemp(prefix="venue.")
    v = Venue(a)
    try:
        v.up()
        print("venue: %d nodes up in %s, %d guests arriving within %.0f s, faults: %s" % (
            a.nodes, a.folder, a.guests, a.arrive, ", ".join(a.faults) or "none"), flush=True)
        v.run()
        failed = v.check()
        summary = report.write(v, failed, a.out)
    finally:
        hosts.remove_all(getattr(v, "guests", {}))
        if not a.keep:
            node.run(["tools/device", "down", a.folder], check=False)
            if own:
                shutil.rmtree(a.folder, ignore_errors=True)
    print(summary)
    return 1 if failed else 0
