"""What a phone does on a guest network, step by step, from inside its namespace (the
calling thread has entered it, hosts.enter): a DHCP lease (busybox udhcpc), a DNS
query, plain HTTP, and the portal's login page and its form, read as a browser reads
them."""
import html.parser
import http.client
import os
import random
import socket
import struct
import subprocess
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DHCP_SCRIPT = os.path.join(HERE, "dhcp.script")
BODY_MAX = 256 * 1024


class Answer:
    """One HTTP answer: status, headers (lower-case names), body text; or status 0 and
    `error` when none came."""

    def __init__(self, status=0, headers=None, body="", error=""):
        self.status = status
        self.headers = headers or {}
        self.body = body
        self.error = error


def dhcp_lease(ifname="eth0", tries=5, request=None):
    """A lease from the device's DHCP server (asking for the address `request`, when
    given): (address, router, dns, captive URL), or None when none came."""
    fd, lease = tempfile.mkstemp(prefix="venue-lease.")
    os.close(fd)
    try:
        env = dict(os.environ, VENUE_LEASE=lease)
        r = subprocess.run(["udhcpc", "-f", "-q", "-n", "-i", ifname, "-t", str(tries), "-T", "1", "-A", "1",
                            "-O", "114", "-s", DHCP_SCRIPT] + (["-r", request] if request else []), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        with open(lease) as f:
            words = f.read().split()
        if r.returncode != 0 or len(words) < 4:
            return None
        return tuple(words[:4])
    finally:
        os.unlink(lease)


def _skip_name(data, i):
    while i < len(data):
        length = data[i]
        if length == 0:
            return i + 1
        if length & 0xC0 == 0xC0:
            return i + 2
        i += 1 + length
    return i


def resolve(server, name, timeout=2.0, tries=3):
    """The IPv4 addresses the DNS server gives for `name` (one A query, retried), [] for
    none, None when no answer came."""
    qid = random.getrandbits(16)
    query = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        query += bytes([len(label)]) + label.encode()
    query += b"\x00" + struct.pack("!HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        for _ in range(tries):
            s.sendto(query, (server, 53))
            try:
                reply = s.recv(4096)
            except socket.timeout:
                continue
            if len(reply) < 12 or struct.unpack("!H", reply[:2])[0] != qid:
                continue
            _, _, qdcount, ancount = struct.unpack("!HHHH", reply[:8])
            i = 12
            for _ in range(qdcount):
                i = _skip_name(reply, i) + 4
            found = []
            for _ in range(ancount):
                i = _skip_name(reply, i)
                if i + 10 > len(reply):
                    break
                rtype, _, _, length = struct.unpack("!HHIH", reply[i:i + 10])
                i += 10
                if rtype == 1 and length == 4:
                    found.append(socket.inet_ntoa(reply[i:i + 4]))
                i += length
            return found
    return None


def request(address, host, method, target, body=None, timeout=15.0):
    """One HTTP/1.1 request to `address` port 80 with the Host header `host`, on a
    connection of its own."""
    headers = {"Host": host, "User-Agent": "venue-guest", "Connection": "close"}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    conn = http.client.HTTPConnection(address, 80, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read(BODY_MAX)
        return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, data.decode("utf-8", "replace"))
    except (OSError, http.client.HTTPException) as e:
        return Answer(error="%s: %s" % (type(e).__name__, e))
    finally:
        conn.close()


def get_url(url, resolve_name, timeout=15.0):
    """GET of an http:// URL; `resolve_name` maps its host name to an address."""
    parts = urllib.parse.urlsplit(url)
    address = resolve_name(parts.hostname)
    if not address:
        return Answer(error="cannot resolve %s" % parts.hostname)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    return request(address, parts.netloc, "GET", target, timeout=timeout)


class _PageReader(html.parser.HTMLParser):
    """The first form of a page (action, method, inputs) and the text of the elements
    with an id."""

    def __init__(self):
        super().__init__()
        self.form = None
        self.inputs = []
        self.texts = {}
        self.links = {}
        self._in_form = False
        self._open = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and self.form is None:
            self.form = {"action": a.get("action", ""), "method": (a.get("method") or "get").lower()}
            self._in_form = True
        elif tag == "input" and self._in_form:
            self.inputs.append({"name": a.get("name"), "type": (a.get("type") or "text").lower(),
                                "value": a.get("value") or ""})
        if "id" in a:
            if tag == "a":
                self.links[a["id"]] = a.get("href", "")
            self._open.append([tag, a["id"], ""])
        else:
            self._open.append([tag, None, ""])

    def handle_endtag(self, tag):
        if tag == "form":
            self._in_form = False
        while self._open:
            t, ident, text = self._open.pop()
            if ident:
                self.texts[ident] = text.strip()
            if self._open:
                self._open[-1][2] += text
            if t == tag:
                break

    def handle_data(self, data):
        if self._open:
            self._open[-1][2] += data


def read_page(text):
    p = _PageReader()
    p.feed(text)
    p.close()
    return p


class LoginForm:
    """The portal's login form: where it posts, its hidden fields, whether it asks for a
    user name and password (the password page) or nothing (one key)."""

    def __init__(self, page):
        self.action = page.form["action"] if page.form else None
        self.method = page.form["method"] if page.form else None
        self.hidden = [(i["name"], i["value"]) for i in page.inputs if i["type"] == "hidden" and i["name"]]
        names = {i["name"] for i in page.inputs if i["type"] != "hidden"}
        self.password = "name" in names and "password" in names
        self.ok = self.action is not None and self.method == "post"

    def body(self, name=None, password=None):
        fields = list(self.hidden)
        if self.password:
            fields += [("name", name or ""), ("password", password or "")]
        return urllib.parse.urlencode(fields)


class Result:
    """The result page: its title, message and link."""

    def __init__(self, answer):
        page = read_page(answer.body) if answer.status == 200 else None
        self.title = page.texts.get("title", "") if page else ""
        self.message = page.texts.get("message", "") if page else ""
        self.link = page.links.get("link", "") if page else ""
        self.status = answer.status
        self.error = answer.error


ONLINE = "You can use the internet now."
ALREADY = "This device is already online."
NO_ANSWER = "The portal did not answer in time. Please try again."
WRONG = "Wrong user name or password."
