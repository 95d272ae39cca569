"""What one guest of the venue does, as a phone does it, from inside its namespace: a DHCP
lease, a DNS query, a web request that the portal holds, the login page and its form,
the result page and the internet; later a roam, a kick or leaving.  Every step's time is
kept (monotonic seconds)."""
import random
import time
import urllib.parse

from venuelib import hosts, phone, verdict

INTERNET_NAME = "internet.test"
INTERNET_TEXT = "the internet"  # what the internet host's page says
ACCOUNT = ("demo", "demo1234")  # the device's demo account: no time or device limit
TRIES = 4          # a guest presses "Try again" after no answer, at most this often in all
RETRY_PAUSE_S = 1.0
PASS_WAIT_S = 10.0   # how long a guest that was told it is on line tries the internet
LEASE_TRIES = 4


class Phone:
    def __init__(self, guest, home, arrival, wrong_first, seed):
        self.guest = guest
        self.home = home           # the node it arrives at
        self.arrival = arrival     # seconds after the start
        self.wrong_first = wrong_first
        self.rng = random.Random(seed)
        self.t = {}                # step -> monotonic time
        self.lease = None
        self.internet = None
        self.page = None           # "password" or "onekey"
        self.wrong = None          # (kind, text) of the wrong password
        self.login = verdict.Tries()
        self.early = []            # what passed before the login
        self.passed = False
        self.failure = None
        self.roam = None           # (from, to, seconds to pass)
        self.left = None           # "kicked" or "left"
        self.arrival_tries = 0     # logins it took at its arrival

    # The arrival.

    def arrive(self, start):
        try:
            hosts.enter(self.guest.pid)
            delay = start + self.arrival - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self._arrive()
        except Exception as e:  # the guest's fault is reported with the others
            self.failure = "%s: %s" % (type(e).__name__, e)

    def _arrive(self):
        self.t["first"] = time.monotonic()
        for _ in range(LEASE_TRIES):
            self.lease = phone.dhcp_lease()
            if self.lease:
                break
        if not self.lease:
            self.failure = "no DHCP lease"
            return
        self.guest.ip, router, dns, _ = self.lease
        self.t["lease"] = time.monotonic()
        found = phone.resolve(dns, INTERNET_NAME)
        if not found:
            self.failure = "DNS gave no address for %s: %s" % (INTERNET_NAME, found)
            return
        self.internet = found[0]
        self.t["dns"] = time.monotonic()
        held = self.get("http://%s/" % INTERNET_NAME)
        if held.status == 200:
            self.early.append(("the internet before the login", time.monotonic()))
        location = held.headers.get("location", "")
        if held.status not in (302, 303, 307) or "/portal" not in location:
            self.failure = "the first request was not sent to the portal: %d %s %s" % (held.status, location,
                                                                                      held.error)
            return
        self.t["held"] = time.monotonic()
        ok = self._login(location)
        self.arrival_tries = len(self.login.tries)
        if not ok:
            return
        self.passed = self.wait_pass(PASS_WAIT_S) is not None
        if self.passed:
            self.t["pass"] = time.monotonic()

    def _login(self, location):
        """The login page at `location` and its form, a wrong password first when the
        guest is one of those; True once it was told it is on line."""
        portal = urllib.parse.urlsplit(location).hostname
        form = self.form(location)
        if form is None:
            self.failure = "no login form at %s" % location
            return False
        self.page = "password" if form.password else "onekey"
        self.t.setdefault("form", time.monotonic())
        if form.password and self.wrong_first and self.wrong is None:
            # Pressed again while the portal does not answer, as with the right one.
            for attempt in range(TRIES):
                if attempt:
                    time.sleep(RETRY_PAUSE_S)
                self.wrong = classify(self.submit(portal, form, (ACCOUNT[0], ACCOUNT[1] + "x")))
                if self.wrong[0] not in (verdict.NO_ANSWER, verdict.NONE):
                    break
            if self.passes_now():
                self.early.append(("the internet after a wrong password", time.monotonic()))
        for attempt in range(TRIES):
            if attempt:
                time.sleep(RETRY_PAUSE_S)
                form = self.form(location) or form
            t = time.monotonic()
            kind, text = classify(self.submit(portal, form, ACCOUNT))
            self.login.add(kind, t, text)
            if kind == verdict.OK:
                self.t["online again" if "online" in self.t else "online"] = time.monotonic()
                return True
            if kind in (verdict.REFUSED, verdict.OTHER):
                return False
        return False

    def again_if_held(self):
        """After the portal dropped every user: the guest's next web request is held,
        and it logs in again as a phone does.  None when it still passes, else whether
        it is on line again."""
        hosts.enter(self.guest.pid)
        if self.passes_now():
            return None
        held = self.get("http://%s/" % INTERNET_NAME)
        location = held.headers.get("location", "")
        if held.status not in (302, 303, 307) or "/portal" not in location:
            return False
        ok = self._login(location) and self.wait_pass(PASS_WAIT_S) is not None
        self.passed = ok
        return ok

    def form(self, location):
        answer = self.get(location)
        if answer.status != 200:
            return None
        form = phone.LoginForm(phone.read_page(answer.body))
        return form if form.ok else None

    def submit(self, portal, form, credentials):
        return phone.request(portal, portal, "POST", form.action, body=form.body(*credentials), timeout=20)

    def get(self, url, timeout=10.0):
        return phone.get_url(url, self._resolve, timeout=timeout)

    def _resolve(self, name):
        if name == INTERNET_NAME:
            return self.internet
        return name  # the portal's address, as its redirect names it

    # Whether the internet answers.

    def passes_now(self, timeout=3.0):
        a = self.get("http://%s/" % INTERNET_NAME, timeout=timeout)
        return a.status == 200 and INTERNET_TEXT in a.body

    def wait_pass(self, seconds):
        """Seconds until the internet answers (tried every 50 ms), None when it does not
        within `seconds`."""
        start = time.monotonic()
        while True:
            if self.passes_now(timeout=2.0):
                return time.monotonic() - start
            if time.monotonic() - start > seconds:
                return None
            time.sleep(0.05)

    def check_held(self):
        """True when the guest's web request is sent to the portal."""
        hosts.enter(self.guest.pid)
        a = self.get("http://%s/" % INTERNET_NAME, timeout=3.0)
        return a.status in (302, 303, 307) and "/portal" in a.headers.get("location", "")

    def check_pass(self, tries=3):
        """"" when the internet answers (tried again after a second, as a browser
        reloads), else what came each time; self.end_tries: the tries it took."""
        hosts.enter(self.guest.pid)
        got = []
        for self.end_tries in range(1, tries + 1):
            a = self.get("http://%s/" % INTERNET_NAME, timeout=3.0)
            if a.status == 200 and INTERNET_TEXT in a.body:
                return ""
            got.append("%d %s %s" % (a.status, a.headers.get("location", ""), a.error))
            time.sleep(1.0)
        return "; ".join(got)

    def after_roam(self, moved_at):
        hosts.enter(self.guest.pid)
        seconds = self.wait_pass(PASS_WAIT_S)
        return None if seconds is None else time.monotonic() - moved_at

    def lease_again(self):
        """A new link to a node that came back: the lease of its own address again
        (udhcpc asks for it), then the internet."""
        hosts.enter(self.guest.pid)
        for _ in range(LEASE_TRIES):
            lease = phone.dhcp_lease(request=self.guest.ip)
            if lease:
                return lease[0]
        return None

    @property
    def told_ok(self):
        last = self.login.last
        return last is not None and last[0] == verdict.OK

    def time_to_online(self):
        return self.t["online"] - self.t["first"] if "online" in self.t else None


def classify(answer):
    """The kind of a login's answer (verdict.OK, ...) and its text."""
    if answer.status == 0:
        return verdict.NONE, answer.error
    result = phone.Result(answer)
    if result.message in (phone.ONLINE, phone.ALREADY):
        return verdict.OK, result.message
    if result.message == phone.WRONG:
        return verdict.REFUSED, result.message
    if result.message == phone.NO_ANSWER:
        return verdict.NO_ANSWER, result.message
    return verdict.OTHER, "%d %s %s" % (answer.status, result.title, result.message or answer.body[:80])
