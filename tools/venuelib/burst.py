"""The burst: many guests on one device submit the login page's form at once, and a
daemon or the broker is stopped after a given number of answers; at the end what every
guest was told is held against the on-line table and the module (tools/burst)."""
import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

from venuelib import hosts, node, phone, verdict
from venuelib.guests import ACCOUNT, RETRY_PAUSE_S, TRIES, classify

PORTAL_IP = "192.168.0.254"
SETTLE_S = 3.0     # after the last answer, for the tables to settle before they are read
MAX_GUESTS = 198   # static addresses 192.168.0.2 to .199, below the DHCP range

FAULTS = {
    "none": "no fault",
    "sentrad-kill": "sentrad killed (SIGKILL) and started again",
    "broker-stop": "the broker stopped cleanly and started again",
    "broker-kill": "the broker killed (SIGKILL) and started again",
    "portal-web-kill": "portal_web killed (SIGKILL) and started again",
}


def inject(device, kind, fault):
    """Runs the fault `kind` on `device`; returns when what was stopped runs again.
    fault["down"]: when what was stopped was seen gone."""
    if kind == "sentrad-kill":
        device.kill_and_restart("sentrad", signal.SIGKILL, gone=lambda: fault.setdefault("down", time.monotonic()))
    elif kind == "broker-stop":
        device.broker_restart(kill9=False)
    elif kind == "broker-kill":
        device.broker_restart(kill9=True)
    elif kind == "portal-web-kill":
        device.kill_and_restart("portal_web", signal.SIGKILL)


def login_form(portal_ip):
    answer = phone.request(portal_ip, portal_ip, "GET", "/portal")
    if answer.status != 200:
        return None
    form = phone.LoginForm(phone.read_page(answer.body))
    return form if form.ok else None


def submit(portal_ip, form, credentials):
    return phone.request(portal_ip, portal_ip, "POST", form.action, body=form.body(*credentials), timeout=20)


class GuestRun:
    """One guest of the burst: its plan and what it was told."""

    def __init__(self, guest, wrong_first, offset):
        self.guest = guest
        self.offset = offset   # seconds after the start that it submits
        self.wrong_first = wrong_first
        self.wrong = None      # what the wrong password got (kind, text)
        self.login = verdict.Tries()
        self.failure = None

    def run(self, start, counter):
        try:
            hosts.enter(self.guest.pid)
            form = login_form(PORTAL_IP)
            start.wait()
            time.sleep(self.offset)
            if form is None:
                self.failure = "no login form"
                return
            if self.wrong_first:
                # Pressed again while the portal does not answer, as with the right one.
                for attempt in range(TRIES):
                    if attempt:
                        time.sleep(RETRY_PAUSE_S)
                    self.wrong = classify(submit(PORTAL_IP, form, (ACCOUNT[0], ACCOUNT[1] + "x")))
                    if self.wrong[0] not in (verdict.NO_ANSWER, verdict.NONE):
                        break
            for attempt in range(TRIES):
                if attempt:
                    time.sleep(RETRY_PAUSE_S)
                    form = login_form(PORTAL_IP) or form
                t = time.monotonic()
                kind, text = classify(submit(PORTAL_IP, form, ACCOUNT))
                self.login.add(kind, t, text)
                counter.answer()
                if kind in (verdict.OK, verdict.REFUSED, verdict.OTHER):
                    break
        except Exception as e:  # a guest's own fault is reported, not raised in its thread
            self.failure = "%s: %s" % (type(e).__name__, e)


def fresh_device(folder):
    node.run(["tools/device", "down", folder], check=False)
    shutil.rmtree(folder, ignore_errors=True)
    node.run(["tools/device", "up", "-d", folder], timeout=600)
    return node.Node(folder)


def burst_round(folder, kind, count, after, wrong_every, late_s, spread_s):
    device = fresh_device(folder)
    static = {i: "192.168.0.%d" % (i + 1) for i in range(1, count + 1)}
    guests = hosts.make_guests(range(1, count + 1), lambda i: device, prefix="02:6e", static=static)
    runs = [GuestRun(g, wrong_every > 0 and g.index % wrong_every == 0, spread_s * (g.index - 1) / count)
            for g in guests.values()]
    counter = verdict.Counter(after if kind != "none" else 0)
    start = threading.Barrier(len(runs) + 1)
    threads = [threading.Thread(target=r.run, args=(start, counter), daemon=True) for r in runs]
    fault = {}

    def fault_thread():
        counter.reached.wait()
        if kind == "none":
            return
        fault["at"] = time.monotonic()
        try:
            inject(device, kind, fault)
        except Exception as e:
            fault["error"] = str(e)
        fault["back"] = time.monotonic()

    injector = threading.Thread(target=fault_thread, daemon=True)
    try:
        for t in threads:
            t.start()
        start.wait(timeout=120)
        began = time.monotonic()
        injector.start()
        for t in threads:
            t.join(timeout=180)
        counter.reached.set()
        injector.join(timeout=120)
        time.sleep(SETTLE_S)
        result = judge(device, kind, runs, fault, late_s)
        result["seconds"] = round(time.monotonic() - began, 2)
        result["daemons down"] = [p for p in ("sentrad", "portal_web", "mosquitto") if not device.running(p)]
        result["sanitizer"] = device.sanitizer_reports()
        return result
    finally:
        hosts.remove_all(guests)
        node.run(["tools/device", "down", folder], check=False)


def judge(device, kind, runs, fault, late_s):
    """Lost, doubled, wrong and late of one round, with the lines that say which."""
    rows = device.online()
    module = device.module_users()
    # sentrad's start empties the on-line table and the module: who was told before the
    # old one ended is off line by design, unless its request was delivered again to the
    # new one (a request may be answered twice), so it may be either; who was told after
    # the new one was up must be on line; an answer in between came from either.
    down, back = (fault.get("down"), fault.get("back")) if kind == "sentrad-kill" else (None, None)
    expected, either, lines = {}, set(), []
    lost = wrong = late = retried = 0
    times = []
    for r in runs:
        g = r.guest
        if r.failure:
            lines.append("guest %s: %s" % (g.name, r.failure))
            lost += 1
            continue
        if r.wrong_first and (r.wrong is None or r.wrong[0] != verdict.REFUSED):
            wrong += 1
            lines.append("guest %s: a wrong password got %s" % (g.name, r.wrong))
        last = r.login.last
        if len(r.login.tries) > 1:
            retried += 1
        if last is None or last[0] != verdict.OK:
            if last and last[0] in (verdict.REFUSED, verdict.OTHER):
                wrong += 1
                lines.append("guest %s: its right password got %s" % (g.name, last[3]))
            else:
                lost += 1
                lines.append("guest %s: no login after %d tries: %s" % (g.name, len(r.login.tries),
                                                                       [t[3] for t in r.login.tries]))
            continue
        times.append(last[1])
        if len(r.login.tries) > 1 or last[1] > late_s:
            late += 1
        if down is not None and (back is None or last[2] < back):
            either.add(g.ip)
        expected[g.ip] = g.mac
    state = verdict.compare_node(device.name, rows, module, expected, either)
    dropped = len(either - {ip for ip, _ in rows})
    doubled = sum(1 for s in state if "doubled" in s or "times in the module" in s)
    wrong += sum(1 for s in state if "told on line" in s or "not on line" in s or "has MAC" in s)
    table_is_module = module is not None and {ip for ip, _ in rows} == set(module)
    if fault.get("error"):
        lines.append("fault: " + fault["error"])
    return {"fault": kind, "guests": len(runs), "lost": lost, "doubled": doubled, "wrong": wrong, "late": late,
            "retried": retried, "dropped by the restart": dropped, "either": len(either), "on line": len(expected), "rows": len(rows),
            "table == module": table_is_module, "answer s": verdict.percentiles(times),
            "fault s": round(fault["back"] - fault["at"], 2) if "back" in fault else None,
            "faults": lines + state}


def main(argv):
    p = argparse.ArgumentParser(prog="tools/burst", description=__doc__)
    p.add_argument("--guests", type=int, default=60, help="guests, one thread each (default 60, at most %d)" %
                   MAX_GUESTS)
    p.add_argument("--faults", default="sentrad-kill,broker-stop,broker-kill,portal-web-kill",
                   help="comma-separated, each a round of its own: " + ", ".join(FAULTS))
    p.add_argument("--rounds", type=int, default=1, help="rounds of each fault (default 1)")
    p.add_argument("--after", type=int, default=0, help="answers before the fault (default a third of the guests)")
    p.add_argument("--wrong-every", type=int, default=10,
                   help="every n-th guest submits a wrong password first (default 10; 0: none)")
    p.add_argument("--spread", type=float, default=3.0,
                   help="the guests submit one after another over this many seconds (default 3)")
    p.add_argument("--late", type=float, default=5.0, help="an answer after this many seconds is late (default 5)")
    p.add_argument("--folder", help="the device folder (default: a new one under /tmp, removed at the end)")
    p.add_argument("--json", help="write the rounds' results there")
    a = p.parse_args(argv)
    kinds = [k for k in a.faults.split(",") if k]
    bad = [k for k in kinds if k not in FAULTS]
    if bad or not kinds:
        p.error("unknown fault %s (known: %s)" % (",".join(bad), ", ".join(FAULTS)))
    if not 1 <= a.guests <= MAX_GUESTS:
        p.error("--guests: 1 to %d" % MAX_GUESTS)
    if os.geteuid() != 0:
        sys.exit("tools/burst: needs root (the guests' namespaces are joined to the device by veth pairs)")
    after = a.after or max(1, a.guests // 3)
    folder = a.folder or tempfile.mkdtemp(prefix="burst.")
    results = []
    try:
        for kind in kinds:
            for n in range(a.rounds):
                r = burst_round(folder, kind, a.guests, after, a.wrong_every, a.late, a.spread)
                r["round"] = n + 1
                results.append(r)
                print("%-16s round %2d: lost %d doubled %d wrong %d late %d  (retried %d, dropped by the restart %d, "
                      "on line %d, table == module %s, answer p50 %s p99 %s max %s s, fault %s s)" % (
                          kind, n + 1, r["lost"], r["doubled"], r["wrong"], r["late"], r["retried"],
                          r["dropped by the restart"], r["on line"], "yes" if r["table == module"] else "NO",
                          r["answer s"].get("p50"), r["answer s"].get("p99"), r["answer s"].get("max"),
                          r["fault s"]), flush=True)
                for line in r["faults"][:20] + r["sanitizer"][:10]:
                    print("    " + line)
                if r["daemons down"]:
                    print("    not running at the end: " + ", ".join(r["daemons down"]))
    finally:
        if not a.folder:
            shutil.rmtree(folder, ignore_errors=True)
    total = {k: sum(r[k] for r in results) for k in ("lost", "doubled", "wrong", "late")}
    bad = total["lost"] + total["doubled"] + total["wrong"] + sum(
        1 for r in results if not r["table == module"] or r["daemons down"] or r["sanitizer"])
    print("burst: %d rounds of %d guests: lost %d doubled %d wrong %d late %d: %s" % (
        len(results), a.guests, total["lost"], total["doubled"], total["wrong"], total["late"],
        "passed" if not bad else "FAILED"))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0 if not bad else 1
