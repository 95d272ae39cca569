"""One simulated device (a lone device or a node of a mesh) as the runner made it
(tools/device): its namespace, its on-line table, its module's users, its processes,
and stopping and starting them again as a crash or an operator would."""
import json
import os
import signal
import sqlite3
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The runner's name of each program, the file its output goes to and the log line (a
# regular expression on the broker's log, or a text in its own output) of a start.
PROGRAMS = {
    "sentrad": "var/log/sentrad.log",
    "portal_web": "run/portal_web.out",
    "meshagent": "var/log/meshagent.log",
}
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def build_dir():
    return os.environ.get("BUILD_DIR") or os.path.join(REPO, "build")


def run(args, timeout=300, check=True):
    """Runs a command from the top of the checkout with this build tree's programs."""
    env = dict(os.environ, BUILD_DIR=build_dir())
    r = subprocess.run(args, cwd=REPO, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout[-2000:],
                                                      r.stderr[-2000:]))
    return r


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def alive(pid):
    """True while a thread of process `pid` has not ended.  A killed process's first
    thread may be a zombie already while another one still tears the process down and
    holds its files (its single-instance lock among them)."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for task in tasks:
        stat = _read("/proc/%d/task/%s/stat" % (pid, task))
        if stat and stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
            return True
    return False


def start_ticks(pid):
    return _read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()[19]


class Node:
    def __init__(self, root, number=1):
        self.root = os.path.abspath(root)
        self.number = number
        self.name = "node%d" % number

    @property
    def ns_pid(self):
        return int(_read(os.path.join(self.root, "run/ns.pid")))

    def path(self, rel):
        return os.path.join(self.root, rel)

    def pid(self, program):
        """The recorded process of `program` ("mosquitto": the broker), or None."""
        rel = "var/run/mosquitto.pid" if program == "mosquitto" else "run/%s.pid" % program
        text = _read(self.path(rel)).strip()
        return int(text) if text.isdigit() else None

    def running(self, program):
        pid = self.pid(program)
        return pid is not None and alive(pid)

    def exec(self, command, timeout=60, check=True):
        """A command inside the device (tools/device exec)."""
        return run(["tools/device", "exec", self.root] + command, timeout=timeout, check=check)

    def run_inside(self, command, timeout=60):
        """A command in the device's network with the environment its sentrad has
        (DEVICE_ROOT, BUS_SOCKET, PATH), without the runner's own start-up."""
        pid = self.pid("sentrad")
        env = dict(e.split(b"=", 1) for e in _read_bytes("/proc/%d/environ" % pid).split(b"\0") if b"=" in e)
        return subprocess.run(["nsenter", "-t", str(self.ns_pid), "-n"] + command, env=env, cwd=REPO,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    # What the device holds.

    def online(self):
        """The rows of the on-line table: (ip, mac) each, as the table store has them."""
        try:
            db = sqlite3.connect("file:%s?mode=ro" % self.path("var/mem.db"), uri=True, timeout=10)
        except sqlite3.Error:
            return []
        try:
            return [(r[0], (r[1] or "").lower()) for r in db.execute('SELECT ip, mac FROM "auth-online"')]
        except sqlite3.Error:
            return []
        finally:
            db.close()

    def module_state(self):
        """The portal module's state (portalmod state), or None when it does not answer."""
        r = subprocess.run([os.path.join(build_dir(), "devsim/portalmod/portalmod"), "state", self.root],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            return None
        try:
            return json.loads(r.stdout)
        except ValueError:
            return None

    def module_users(self):
        """The addresses the portal module lets pass (one entry a user, repeats kept), or
        None when the module does not answer."""
        state = self.module_state()
        if state is None:
            return None
        return [u.get("Ip") for u in state.get("Users", []) if not u.get("Temp")]

    def enforced_users(self):
        """The elements of the module's nftables set "users" (what the packet path lets
        pass), or None."""
        state = self.module_state()
        if state is None:
            return None
        for item in state.get("Nftables", []):
            s = item.get("set") if isinstance(item, dict) else None
            if s and s.get("name") == "users":
                return [e if isinstance(e, str) else json.dumps(e) for e in s.get("elem", [])]
        return []

    # Faults.

    def kill_and_restart(self, program, sig=signal.SIGKILL, ready_timeout=60, gone=None):
        """Ends the recorded `program` with `sig` and starts it again as it was started
        (its command line, environment and folder, in the device's network), recorded
        where the runner keeps it.  Returns the new process id once it is ready."""
        pid = self.pid(program)
        if pid is None or not alive(pid):
            raise RuntimeError("%s does not run on %s" % (program, self.name))
        argv = [a for a in _read_bytes("/proc/%d/cmdline" % pid).split(b"\0") if a]
        env = dict(e.split(b"=", 1) for e in _read_bytes("/proc/%d/environ" % pid).split(b"\0") if b"=" in e)
        cwd = os.readlink("/proc/%d/cwd" % pid)
        log_rel = PROGRAMS[program]
        before = self._starts(program)
        os.kill(pid, sig)
        _wait(lambda: not alive(pid), 10, "%s of %s did not end" % (program, self.name))
        if gone:
            gone()
        p = self._start(argv, env, cwd, program)
        _wait(lambda: self._starts(program) > before or p.poll() is not None, ready_timeout,
              "%s of %s did not come up again" % (program, self.name))
        if p.poll() is not None:
            raise RuntimeError("%s of %s ended at its start again, status %d (%s)" % (
                program, self.name, p.returncode, log_rel))
        return p.pid

    def _start(self, argv, env, cwd, program):
        log = open(self.path(PROGRAMS[program]), "ab")
        try:
            p = subprocess.Popen(["nsenter", "-t", str(self.ns_pid), "-n", "setsid"] + argv, env=env, cwd=cwd,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        finally:
            log.close()
        # nsenter and setsid replace themselves with the program: the child is the program.
        with open(self.path("run/%s.pid" % program), "w") as f:
            f.write("%d\n" % p.pid)
        with open(self.path("run/%s.start" % program), "w") as f:
            f.write(start_ticks(p.pid) + "\n")
        return p

    def _starts(self, program):
        """How many starts of `program` its logs show: sentrad's and the mesh agent's bus
        connections in the broker's log (client ids "<program>..."), the web server's
        "listening" lines."""
        if program == "portal_web":
            return _read(self.path("run/portal_web.out")).count("portal_web: listening")
        return _read(self.path("var/log/mosquitto.log")).count(" as %s" % program)

    def broker_restart(self, kill9):
        """The broker stopped (cleanly, or with SIGKILL) and started again."""
        if kill9:
            pid = self.pid("mosquitto")
            if pid is None or not alive(pid):
                raise RuntimeError("the broker of %s does not run" % self.name)
            os.kill(pid, signal.SIGKILL)
            _wait(lambda: not alive(pid), 10, "the broker of %s did not end" % self.name)
        else:
            self.exec(["devsim/broker/devbroker", "stop", self.root])
        self.exec(["devsim/broker/devbroker", "start", self.root])

    def module_loads(self):
        """How often the device's insmod ran (devsim/devbin records every call)."""
        return sum(1 for line in _read(self.path("var/log/devbin.log")).splitlines() if line.startswith("insmod"))

    def sample(self, programs=("sentrad", "portal_web", "mosquitto", "meshagent", "dnsmasq")):
        """CPU seconds so far and resident memory (KiB) of each running program."""
        out = {}
        for program in programs:
            pid = self.pid(program)
            if pid is None:
                continue
            stat = _read("/proc/%d/stat" % pid)
            if not stat:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
            rss = int(fields[21]) * PAGE // 1024
            out[program] = (cpu, rss)
        return out

    def sanitizer_reports(self):
        """Lines of the logs where a sanitizer build reported a fault."""
        found = []
        for rel in list(PROGRAMS.values()) + ["var/log/vek.log"]:
            for line in _read(self.path(rel)).splitlines():
                if "ERROR: AddressSanitizer" in line or "ERROR: LeakSanitizer" in line or "runtime error:" in line:
                    found.append("%s %s: %s" % (self.name, rel, line.strip()))
        return found


def _read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def _wait(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.05)
