#!/usr/bin/python3
"""The web server of a simulated device's internet host (devsim/net/devnet).

  webhost.py FOLDER

Listens on port 80 of every IPv4 and IPv6 address of its host.  A request for one of the
operating systems' captive-portal probe hosts (PROBES) gets what that host answers on
the real internet, so a phone or laptop behind the device that reaches it says
"connected"; any other host gets the files of FOLDER.
"""
import http.server
import socket
import sys

APPLE_SUCCESS = b"<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"
FIREFOX_CANONICAL = (b'<meta http-equiv="refresh" '
                     b'content="0;url=https://support.mozilla.org/kb/captive-portal"/>')

# host -> path -> (status, content type, body)
ANDROID = {"/generate_204": (204, None, b"")}
PROBES = {
    "connectivitycheck.gstatic.com": ANDROID,
    "connectivitycheck.android.com": ANDROID,
    "clients3.google.com": ANDROID,
    "captive.apple.com": {"/hotspot-detect.html": (200, "text/html", APPLE_SUCCESS)},
    "www.msftconnecttest.com": {"/connecttest.txt": (200, "text/plain", b"Microsoft Connect Test")},
    "www.msftncsi.com": {"/ncsi.txt": (200, "text/plain", b"Microsoft NCSI")},
    "detectportal.firefox.com": {
        "/canonical.html": (200, "text/html", FIREFOX_CANONICAL),
        "/success.txt": (200, "text/plain", b"success\n"),
    },
}


class Handler(http.server.SimpleHTTPRequestHandler):
    def probe(self):
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        paths = PROBES.get(host)
        if paths is None:
            return None
        return paths.get(self.path.split("?")[0], (404, "text/plain", b"not found\n"))

    def answer(self, with_body):
        status, content_type, body = self.probe()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def do_GET(self):
        if self.probe() is None:
            return super().do_GET()
        self.answer(True)

    def do_HEAD(self):
        if self.probe() is None:
            return super().do_HEAD()
        self.answer(False)


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    server = DualStackServer(("::", 80), lambda *a, **k: Handler(*a, directory=folder, **k))
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
