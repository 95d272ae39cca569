"""What the venue measured: text, a JSON summary and a picture (matplotlib)."""
import collections
import json
import os

from venuelib import verdict

GOALS = (
    ("on line within 20 s of the last arrival", "online after last arrival s", 20.0),
    ("p99 time to on line <= 2 s", "time to on line p99 s", 2.0),
    ("a roamed guest passes within 1 s", "roam to pass max s", 1.0),
    ("a kick is off every node within 1 s", "kick to every node max s", 1.0),
    ("convergence within 5 s of a fault ending", "convergence max s", 5.0),
)


def daemon_use(samples):
    """Per node and program: CPU seconds used in the run (restarts added up) and the
    largest resident memory (MiB)."""
    use = {}
    last = {}
    for t, n, program, cpu, rss in samples:
        key = (n, program)
        u = use.setdefault(n, {}).setdefault(program, {"cpu s": 0.0, "peak rss MiB": 0.0})
        before = last.get(key)
        if before is not None:
            u["cpu s"] += cpu - before if cpu >= before else cpu
        last[key] = cpu
        u["peak rss MiB"] = max(u["peak rss MiB"], rss / 1024)
    for per in use.values():
        for u in per.values():
            u["cpu s"] = round(u["cpu s"], 2)
            u["peak rss MiB"] = round(u["peak rss MiB"], 1)
    return use


def measures(v):
    start = v.start
    online = [p for p in v.phones if "online" in p.t]
    to_online = [p.time_to_online() for p in online]
    arrivals = [p.t["first"] - start for p in v.phones if "first" in p.t]
    done = [p.t["online"] - start for p in online]
    per_second = collections.Counter(int(t) for t in done)
    span = (max(done) - min(done)) if len(done) > 1 else 0
    roams = [p.roam[2] for p in v.phones if p.roam and p.roam[2] is not None]
    kicks = [k["seconds"] for k in v.kicks if k["seconds"] is not None]
    conv = [f["converged s"] for f in v.faults if f.get("converged s") is not None]
    told = collections.Counter(p.page for p in v.phones if p.page)
    # Where a guest's time to on line goes, step by step.
    steps = {}
    order = ("first", "lease", "dns", "held", "form", "online", "pass")
    for a, b in zip(order, order[1:]):
        steps["%s to %s" % (a, b)] = verdict.percentiles([p.t[b] - p.t[a] for p in v.phones if a in p.t and b in p.t])
    m = {
        "guests": len(v.phones),
        "nodes": len(v.nodes),
        "on line": len(online),
        "logins by page": dict(told),
        "wrong passwords first": sum(1 for p in v.phones if p.wrong is not None),
        "retried logins": sum(1 for p in v.phones if p.arrival_tries > 1),
        "time to on line s": verdict.percentiles(to_online),
        "time to on line p99 s": verdict.percentiles(to_online).get("p99"),
        "steps s": steps,
        "last arrival s": round(max(arrivals), 2) if arrivals else None,
        "online after last arrival s": round(max(done) - max(arrivals), 2) if done and arrivals else None,
        "logins per s mean": round(len(done) / span, 1) if span else None,
        "logins per s peak": max(per_second.values()) if per_second else 0,
        "roamed": sum(1 for p in v.phones if p.roam),
        "roam to pass s": verdict.percentiles(roams),
        "roam to pass max s": round(max(roams), 3) if roams else None,
        "kicked or left": len(v.kicks),
        "kick to every node s": verdict.percentiles(kicks),
        "kick to every node max s": round(max(kicks), 3) if kicks else None,
        "convergence max s": round(max(conv), 3) if conv else None,
        "faults": v.faults,
        "daemons": daemon_use(v.samples),
        "end state": getattr(v, "end_state", {}),
        "passed at the end only on a later try": sum(1 for p in v.phones if getattr(p, "end_tries", 1) > 1),
    }
    return m


def goals(m):
    out = []
    for text, key, most in GOALS:
        value = m.get(key)
        out.append({"goal": text, "value": value, "met": value is not None and value <= most})
    return out


def plot(v, m, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    start = v.start
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(11, 7), sharex=True)
    done = [p.t["online"] - start for p in v.phones if "online" in p.t]
    again = [p.t["online again"] - start for p in v.phones if "online again" in p.t]
    if done or again:
        last = int(max(done + again)) + 2
        ax1.hist([done, again], bins=range(0, last), stacked=True, color=["#4477aa", "#aa7744"],
                 label=["logins at arrival", "logins again (after the portal restart)"])
        ax1.legend(loc="upper right", fontsize=8)
    ax1.set_ylabel("logins per second")
    ax1.set_title("Venue: %d guests on %d nodes" % (m["guests"], m["nodes"]))
    xs = [p.t["first"] - start for p in v.phones if "online" in p.t]
    ys = [p.time_to_online() for p in v.phones if "online" in p.t]
    ax2.scatter(xs, ys, s=8, color="#228833", label="time to on line (from its first packet)")
    roams = [(p.roam_at - start, p.roam[2]) for p in v.phones if getattr(p, "roam_at", None) and p.roam[2]]
    if roams:
        ax2.scatter([r[0] for r in roams], [r[1] for r in roams], s=8, color="#ee6677", label="roam to pass")
    ax2.set_ylabel("seconds")
    ax2.set_xlabel("seconds since the first arrival")
    colours = ["#ccbb44", "#66ccee", "#aa3377", "#bbbbbb", "#ee7733", "#009988"]
    for i, f in enumerate(x for x in v.faults if "start" in x and "end" in x):
        for ax in (ax1, ax2):
            ax.axvspan(f["start"], max(f["end"], f["start"] + 0.3), color=colours[i % len(colours)], alpha=0.3)
        ax1.text(f["start"], ax1.get_ylim()[1] * (0.92 - 0.08 * (i % 4)), "%s %s" % (f["kind"], f["node"]),
                 fontsize=8)
    ax2.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def text(m, g, failed):
    lines = ["venue: %d guests, %d nodes: %d on line (%s)" % (m["guests"], m["nodes"], m["on line"],
                                                             ", ".join("%d %s" % (n, k) for k, n in
                                                                       sorted(m["logins by page"].items())))]
    t = m["time to on line s"]
    lines.append("  time to on line   p50 %s  p95 %s  p99 %s  max %s s" % (t.get("p50"), t.get("p95"), t.get("p99"),
                                                                          t.get("max")))
    lines.append("  steps (p50/p99 s): " + ", ".join("%s %s/%s" % (k, x.get("p50"), x.get("p99"))
                                                     for k, x in m["steps s"].items()))
    lines.append("  last on line %s s after the last arrival; logins/s mean %s, peak %s; %d retried" % (
        m["online after last arrival s"], m["logins per s mean"], m["logins per s peak"], m["retried logins"]))
    r, k = m["roam to pass s"], m["kick to every node s"]
    lines.append("  roam to pass      p50 %s  p99 %s  max %s s (%d roamed)" % (r.get("p50"), r.get("p99"), r.get("max"),
                                                                             m["roamed"]))
    lines.append("  kick everywhere   p50 %s  p99 %s  max %s s (%d kicked or left)" % (
        k.get("p50"), k.get("p99"), k.get("max"), m["kicked or left"]))
    for f in m["faults"]:
        lines.append("  fault %-15s %-9s converged %s s after its end%s" % (
            f["kind"], f.get("node", ""), f.get("converged s"), (" ERROR " + f["error"]) if f.get("error") else ""))
    for n, per in sorted(m["daemons"].items()):
        lines.append("  %s: " % n + ", ".join("%s %.2f s CPU %.1f MiB" % (prog, u["cpu s"], u["peak rss MiB"])
                                              for prog, u in sorted(per.items())))
    for x in g:
        lines.append("  goal %-45s %-8s %s" % (x["goal"], x["value"], "met" if x["met"] else "MISSED"))
    lines.append("checks: %s" % ("all passed" if not failed else "%d FAILED" % len(failed)))
    lines += ["  " + f for f in failed[:40]]
    return "\n".join(lines)


def write(v, failed, out):
    os.makedirs(out, exist_ok=True)
    m = measures(v)
    g = goals(m)
    summary = text(m, g, failed)
    with open(os.path.join(out, "venue.json"), "w") as f:
        json.dump({"measures": m, "goals": g, "failed": failed, "passed": not failed}, f, indent=1)
    with open(os.path.join(out, "venue.txt"), "w") as f:
        f.write(summary + "\n")
    plot(v, m, os.path.join(out, "venue.png"))
    return summary
