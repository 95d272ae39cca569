#!/usr/bin/env python3
"""The guest-facing servers of a simulated device beside nginx doing the same job.

A device (tools/device up) with 20 guests; in the device's namespace, beside ours, nginx
(Debian's nginx-light, one worker unless --nginx-workers says more) on the same portal
address, on ports of its own (opened in the module's guard for the run):

  http  an intercepted HTTP request (Host: another site) answered with a 302 to the
        portal, one request per connection: ours on :80 (portal_web), nginx on :8080
  tls   a new TLS connection (full handshake, no session kept) and the redirect on it:
        ours on :4434 (sentrad's redirect server), nginx on :4435, same key
  api   the captive-portal API on kept connections: ours on :80, nginx on :8080 (a
        fixed answer)

each measured with wrk at 50 and 500 connections spread over the 20 guests (the portal
web server keeps at most 32 connections a client address), in interleaved rounds (the
order of ours and nginx alternating), with the listen-queue overflows of the
device's namespace (TcpExtListenOverflows) over each run.  Then single intercepted
HTTPS requests on the idle device (to https://internet.test/, which the portal diverts
to :4434), timed by a client that made its TLS context before: until the answer is in,
and until the server has closed.

  tests/bench/guest_web_bench.py [--rounds N] [--seconds S] [--jobs http,tls,api]
                                 [--connections 50,500] [--nginx-workers N]

The programs come from BUILD_DIR (default build-bench, which tools/bench builds); it
skips, saying why, where nginx or wrk is missing or the device cannot be made.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICE = os.path.join(REPO, "tools", "device")
GUEST = "g1"
# The load comes from this many guests, one wrk thread each: the portal web server keeps
# at most 32 connections a client address, so 500 connections need 16 addresses at least.
LOAD_GUESTS = 20

# Ours and nginx's port for each job, and the path asked for.
JOBS = {
    "http": {"ours": 80, "nginx": 8080, "scheme": "http", "path": "/x", "host": "internet.test"},
    "tls": {"ours": 4434, "nginx": 4435, "scheme": "https", "path": "/x", "host": None},
    "api": {"ours": 80, "nginx": 8080, "scheme": "http", "path": "/captive-portal/api", "host": None},
}

NGINX_CONF = """\
worker_processes {workers};
daemon on;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen {ip}:8080;
    location / {{
      keepalive_timeout 0;
      return 302 http://{ip}/portal?url=http%3A%2F%2F$host$request_uri;
    }}
    location = /captive-portal/api {{
      keepalive_requests 1000000;
      default_type application/captive+json;
      return 200 '{{"captive":true,"user-portal-url":"http://{ip}/portal"}}';
    }}
  }}
  server {{
    listen {ip}:4435 ssl;
    ssl_certificate {root}/etc/ssl/portal.crt;
    ssl_certificate_key {root}/etc/ssl/portal.key;
    ssl_session_cache off;
    ssl_session_tickets off;
    keepalive_timeout 0;
    location / {{ return 302 http://{ip}/?data=https%3A%2F%2F$host%3A443$request_uri&rd=1; }}
  }}
}}
"""

# Run on the guest: single requests, one after another, each on a new connection.
SINGLE_CLIENT = r"""
import socket, ssl, sys, time
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
request = b"GET /single HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n"
for _ in range(count):
    start = time.monotonic()
    s = ctx.wrap_socket(socket.create_connection((host, port), timeout=5), server_hostname=host)
    s.sendall(request)
    data = b""
    answered = None
    while True:
        try:
            chunk = s.recv(4096)
        except (ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        if answered is None and sep:
            length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if length and len(body) >= int(length[0].split(b":")[1]):
                answered = time.monotonic()
    closed = time.monotonic()
    s.close()
    ok = data.startswith(b"HTTP/1.1 302")
    print("%d %.3f %.3f" % (ok, ((answered or closed) - start) * 1e3, (closed - start) * 1e3))
    time.sleep(0.05)
"""


def run(args, check=True, **kw):
    return subprocess.run(args, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def skip(why):
    print("guest_web_bench: skipped: " + why)
    sys.exit(0)


class Device:
    def __init__(self, build):
        self.env = dict(os.environ, BUILD_DIR=build)
        # A short folder: the device's sockets live in it.
        self.root = tempfile.mkdtemp(prefix="gwb", dir="/tmp")
        self.up = False

    def tool(self, *args, check=True):
        return run([DEVICE, *args], check=check, env=self.env)

    def start(self):
        done = self.tool("up", "-d", self.root, check=False)
        if done.returncode != 0:
            return (done.stderr or done.stdout).strip().splitlines()[-1:] or ["tools/device up failed"]
        self.up = True
        if "private namespace" not in done.stdout:
            return ["the machine gives the device no network namespace of its own"]
        for name in load_guests():
            self.tool("guest", "add", self.root, name)
        return None

    def exec(self, *args, check=True):
        return self.tool("exec", self.root, *args, check=check)

    def guest(self, *args, check=True, name=GUEST):
        return self.tool("guest", "exec", self.root, name, *args, check=check)

    def guest_process(self, name, *args):
        return subprocess.Popen([DEVICE, "guest", "exec", self.root, name, *args], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def portal_ip(self):
        out = run(["sqlite3", os.path.join(self.root, "etc/cfm/cfm.db"),
                   "SELECT value FROM running WHERE key = 'lan.portal_ip'"]).stdout.strip()
        if not re.fullmatch(r"\d+\.\d+\.\d+\.\d+", out):
            raise SystemExit("guest_web_bench: the device has no portal address")
        return out

    def listen_overflows(self):
        text = self.exec("cat", "/proc/net/netstat").stdout.splitlines()
        for names, values in zip(text[0::2], text[1::2]):
            if names.startswith("TcpExt:"):
                table = dict(zip(names.split()[1:], values.split()[1:]))
                return int(table.get("ListenOverflows", 0))
        return 0

    def stop(self):
        if self.up:
            self.tool("down", self.root, check=False)
        shutil.rmtree(self.root, ignore_errors=True)


class Nginx:
    def __init__(self, device, ip, workers):
        self.device = device
        self.dir = os.path.join(device.root, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(dir=self.dir, ip=ip, root=device.root, workers=workers))

    def start(self):
        done = self.device.exec("nginx", "-c", self.conf, "-e", os.path.join(self.dir, "error.log"), check=False)
        if done.returncode != 0:
            raise SystemExit("guest_web_bench: nginx did not start: " + done.stderr.strip())
        # The module's guard lets guests reach only the device's own services: its ports
        # too, for this device's run (a device without the guard has no such chain).
        ports = ", ".join(str(p) for p in sorted({spec["nginx"] for spec in JOBS.values()}))
        self.device.exec("nft", "insert rule ip portal lan_in tcp dport { %s } accept comment \"the benchmark's nginx\""
                         % ports, check=False)

    def stop(self):
        # The process id is the one inside the device (its own process namespace, if any).
        try:
            with open(os.path.join(self.dir, "nginx.pid")) as f:
                pid = str(int(f.read()))
        except (OSError, ValueError):
            return
        self.device.exec("kill", "-QUIT", pid, check=False)


def parse_wrk(text):
    """Requests a second, the 99th percentile in ms and the errors wrk reported."""
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if socket_errors:
        errors += sum(int(n) for n in socket_errors.groups())
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if bad:
        errors += int(bad.group(1))
    return (float(rate.group(1)) if rate else 0.0,
            float(p99.group(1)) * scale[p99.group(2)] if p99 else float("nan"), errors)


def load_guests():
    return ["g%d" % (i + 1) for i in range(LOAD_GUESTS)]


# Run on a load guest: waits for the start file, so that every guest's wrk starts at
# once however long the runner took to start each.
BARRIER = 'touch "$0.ready.$1" && while [ ! -e "$0" ]; do sleep 0.01; done && shift && exec "$@"'


def measure(device, ip, job, server, connections, seconds):
    """Every load guest runs wrk at once with its share of the connections: the rates are
    summed, the 99th percentile is the worst guest's."""
    spec = JOBS[job]
    url = "%s://%s:%d%s" % (spec["scheme"], ip, spec[server], spec["path"])
    start = os.path.join(device.root, "wrk.start")
    runs = []
    for i, name in enumerate(load_guests()):
        share = connections // LOAD_GUESTS + (1 if i < connections % LOAD_GUESTS else 0)
        if share == 0:
            continue
        cmd = ["wrk", "-t1", "-c%d" % share, "-d%ds" % seconds, "--latency", "--timeout", "5s"]
        if spec["host"]:
            cmd += ["-H", "Host: " + spec["host"]]
        runs.append(device.guest_process(name, "sh", "-c", BARRIER, start, str(i), *cmd, url))
    deadline = time.monotonic() + 60
    while (sum(os.path.exists("%s.ready.%d" % (start, i)) for i in range(len(runs))) < len(runs)
           and time.monotonic() < deadline):
        time.sleep(0.05)
    before = device.listen_overflows()
    open(start, "w").close()
    rate, p99, errors = 0.0, 0.0, 0
    for proc in runs:
        out, _ = proc.communicate()
        r, p, e = parse_wrk(out)
        rate, p99, errors = rate + r, max(p99, p), errors + e
    overflows = device.listen_overflows() - before
    for path in [start] + ["%s.ready.%d" % (start, i) for i in range(len(runs))]:
        os.remove(path)
    return {"rate": rate, "p99": p99, "errors": errors, "overflows": overflows}


def check_answers(device, ip):
    """Both servers give the answer the job is about, before anything is timed."""
    for job, spec in JOBS.items():
        for server in ("ours", "nginx"):
            url = "%s://%s:%d%s" % (spec["scheme"], ip, spec[server], spec["path"])
            cmd = ["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", url]
            if spec["host"]:
                cmd += ["-H", "Host: " + spec["host"]]
            want = "200" if job == "api" else "302"
            # A loaded machine may take a moment to have every listener up.
            for _ in range(10):
                code = device.guest(*cmd, check=False).stdout.strip()
                if code == want:
                    break
                time.sleep(0.5)
            if code != want:
                raise SystemExit("guest_web_bench: %s %s answers %s, not %s (%s)" % (server, job, code or "nothing", want, url))


def single_requests(device, host, port, count):
    out = device.guest("python3", "-c", SINGLE_CLIENT, host, str(port), str(count), check=False).stdout
    rows = [line.split() for line in out.splitlines() if line.strip()]
    answered = [float(r[1]) for r in rows if r[0] == "1"]
    closed = [float(r[2]) for r in rows if r[0] == "1"]
    return answered, closed, count - len(answered)


def summary(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--jobs", default="http,tls,api")
    parser.add_argument("--connections", default="50,500")
    parser.add_argument("--singles", type=int, default=20)
    parser.add_argument("--nginx-workers", type=int, default=1,
                        help="nginx's worker processes (ours: an event loop a core, up to 4)")
    opts = parser.parse_args()
    jobs = opts.jobs.split(",")
    if any(j not in JOBS for j in jobs):
        parser.error("jobs are " + ",".join(JOBS))
    counts = [int(c) for c in opts.connections.split(",")]
    if not (1 <= opts.rounds <= 20 and 1 <= opts.seconds <= 30 and all(1 <= c <= 2000 for c in counts)
            and 1 <= opts.nginx_workers <= 8):
        parser.error("at most 20 rounds of 30 s and 2000 connections")

    for program in ("nginx", "wrk"):
        if not shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            skip(program + " is not installed (scripts/deps.sh DEPS_BENCH: apt-get install nginx-light wrk)")
    build = os.environ.get("BUILD_DIR", os.path.join(REPO, "build-bench"))
    if not os.path.exists(os.path.join(build, "portal_web", "portal_web")):
        skip("no build in " + build + " (tools/bench guest_web builds it)")

    device = Device(build)
    nginx = None
    try:
        why = device.start()
        if why:
            skip("no simulated device: " + why[0])
        ip = device.portal_ip()
        # Every request of the redirect jobs is a connection, and the device's connection
        # tracking keeps each closed one for 120 s: its table (262,144 for the machine)
        # fills within a few runs and then drops new connections.  This device's closed
        # ones go after a second.
        device.exec("sh", "-c", "echo 1 >/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_time_wait", check=False)
        nginx = Nginx(device, ip, opts.nginx_workers)
        nginx.start()
        check_answers(device, ip)

        results = {}
        for r in range(opts.rounds):
            for job in jobs:
                for c in counts:
                    order = ("ours", "nginx") if r % 2 == 0 else ("nginx", "ours")
                    for server in order:
                        m = measure(device, ip, job, server, c, opts.seconds)
                        results.setdefault((job, c, server), []).append(m)
                        print("  round %d %-5s %3d %-5s %9.0f req/s p99 %7.1f ms, %d overflows, %d errors" % (
                            r + 1, job, c, server, m["rate"], m["p99"], m["overflows"], m["errors"]), flush=True)

        print("guest_web_bench: %d rounds of %d s each, wrk from %d guests (a thread each), nginx-light with %d "
              "worker(s), %d cores, load %.0f at the end; medians over the rounds" % (
                  opts.rounds, opts.seconds, LOAD_GUESTS, opts.nginx_workers, os.cpu_count() or 0,
                  os.getloadavg()[0]))
        print("%-5s %5s %12s %12s %6s %16s %12s %8s" % ("job", "conns", "ours req/s", "nginx req/s", "ratio",
                                                       "p99 ours/nginx", "overflows", "errors"))
        for job in jobs:
            for c in counts:
                ours, theirs = results[(job, c, "ours")], results[(job, c, "nginx")]
                ratios = [o["rate"] / t["rate"] if t["rate"] else float("nan") for o, t in zip(ours, theirs)]
                print("%-5s %5d %12.0f %12.0f %6.2f %7.1f / %-6.1f %5d / %-5d %3d / %d" % (
                    job, c, summary([o["rate"] for o in ours]), summary([t["rate"] for t in theirs]),
                    summary(ratios), summary([o["p99"] for o in ours]), summary([t["p99"] for t in theirs]),
                    sum(o["overflows"] for o in ours), sum(t["overflows"] for t in theirs),
                    sum(o["errors"] for o in ours), sum(t["errors"] for t in theirs)))
        print("(ratio: median of the rounds' ours/nginx; p99 in ms, the worst guest's; overflows and errors: "
              "ours / nginx, summed)")

        if opts.singles:
            print("single HTTPS requests on the idle device, %d each, a new connection each (ms):" % opts.singles)
            for label, host, port in (("ours, intercepted https://internet.test/", "internet.test", 443),
                                      ("nginx, %s:4435" % ip, ip, 4435)):
                answered, closed, failed = single_requests(device, host, port, opts.singles)
                print("  %-42s answered median %.2f max %.2f; closed median %.2f max %.2f; failed %d" % (
                    label, summary(answered), max(answered or [float("nan")]), summary(closed),
                    max(closed or [float("nan")]), failed))
    finally:
        if nginx:
            nginx.stop()
        device.stop()


if __name__ == "__main__":
    main()
