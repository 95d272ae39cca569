#!/usr/bin/python3
"""A guest's browser at the captive portal: Debian's Chromium, driven through
chromium-driver with Selenium, run on a guest host of a simulated device.

  portal_browser.py check --out DIR
      starts the browser once; exit status 77 (with the reason) when it cannot start
  portal_browser.py password|onekey|sms --out DIR --start URL [--internet TEXT]
                    [--link URL] [--phone NUMBER --gateway-port PORT]
      opens URL, expects the portal page of that login type and logs in: "password"
      first with a wrong password (its message), then with demo / demo1234; "sms" asks
      for a code, reads it from the SMS gateway stand-in this script serves on PORT,
      and logs in with it.  Each login ends on the result page; with --link its
      "Continue" link must be URL, with --internet it must reach a page showing TEXT.
      An https:// start meets the certificate of the device's redirect server, which is
      not the host's asked for: the browser goes on, as a guest who accepts the warning.

Every page is saved as a screenshot DIR/<flow>-<step>.png.  Exit status 0 when the flow
went as expected, 1 (with what was seen) when not.
"""
import argparse
import http.server
import os
import re
import shutil
import socketserver
import sys
import tempfile
import threading
import time
import urllib.parse

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_S = 15
STARTED = time.monotonic()


def say(text):
    print("%s (%.1f s)" % (text, time.monotonic() - STARTED), flush=True)


class Failure(Exception):
    pass


def start_browser(out):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        raise OSError("python3-selenium is not installed: %s" % e)
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            raise OSError("%s is not installed" % path)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.accept_insecure_certs = True
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-proxy-server", "--window-size=412,860"):
        options.add_argument(flag)
    # Chromium's own sandbox cannot work for root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    profile = tempfile.mkdtemp(prefix="chromium.", dir=out)
    options.add_argument("--user-data-dir=" + profile)
    service = Service(CHROMEDRIVER, log_path=os.path.join(out, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT_S)
    return driver, profile


class Guest:
    def __init__(self, driver, out, flow):
        self.driver = driver
        self.out = out
        self.flow = flow

    def shot(self, step):
        path = os.path.join(self.out, "%s-%s.png" % (self.flow, step))
        self.driver.save_screenshot(path)
        say("screenshot %s (%s)" % (path, self.driver.current_url))

    def find(self, element_id):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, WAIT_S).until(
                expected_conditions.presence_of_element_located((By.ID, element_id)))
        except Exception:
            raise Failure("no element #%s on %s:\n%s" % (element_id, self.driver.current_url,
                                                          self.driver.page_source[:2000]))

    def expect_text(self, element_id, text):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            WebDriverWait(self.driver, WAIT_S).until(
                expected_conditions.text_to_be_present_in_element((By.ID, element_id), text))
        except Exception:
            raise Failure("#%s does not show %r on %s:\n%s" % (element_id, text, self.driver.current_url,
                                                                self.driver.page_source[:2000]))

    def fill(self, element_id, value):
        element = self.find(element_id)
        element.clear()
        element.send_keys(value)

    def click(self, element_id):
        """Clicks a button or link that loads the next page, and waits until it has left
        this one."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
        page = self.driver.find_element(By.TAG_NAME, "html")
        self.find(element_id).click()
        WebDriverWait(self.driver, WAIT_S).until(expected_conditions.staleness_of(page))

    def open(self, url):
        self.driver.get(url)
        say("opened %s, now at %s" % (url, self.driver.current_url))

    def online(self, step, internet, link=None):
        self.expect_text("title", "You are online")
        self.shot(step)
        if link:
            href = self.find("link").get_attribute("href")
            if href != link:
                raise Failure("the continue link is %r, not %r" % (href, link))
        if internet:
            self.click("link")
            from selenium.webdriver.support.ui import WebDriverWait
            try:
                WebDriverWait(self.driver, WAIT_S).until(lambda d: internet in d.page_source)
            except Exception:
                raise Failure("the continue link did not reach %r: %s\n%s" % (
                    internet, self.driver.current_url, self.driver.page_source[:2000]))
            self.shot("internet")


def password_flow(guest, args):
    guest.open(args.start)
    guest.find("name")
    guest.shot("portal")
    guest.fill("name", "demo")
    guest.fill("password", "wrong")
    guest.click("login")
    guest.expect_text("message", "Wrong user name or password.")
    guest.shot("wrong-password")
    guest.click("link")
    guest.fill("name", "demo")
    guest.fill("password", "demo1234")
    guest.shot("filled-in")
    guest.click("login")
    guest.online("online", args.internet, args.link)


def onekey_flow(guest, args):
    guest.open(args.start)
    guest.expect_text("login", "Connect")
    guest.shot("portal")
    guest.click("login")
    guest.online("online", args.internet)


class Gateway(http.server.BaseHTTPRequestHandler):
    """The SMS gateway stand-in: answers every request "200 OK" with a message number and
    keeps the query of each."""
    queries = []

    def do_GET(self):
        Gateway.queries.append(urllib.parse.urlsplit(self.path).query)
        body = b"1708201615"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET

    def log_message(self, *args):
        pass


def sms_flow(guest, args):
    # A plain TCP server: http.server's own looks its host name up, and the guest has no
    # DNS server beyond the device.
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    gateway = socketserver.ThreadingTCPServer(("0.0.0.0", args.gateway_port), Gateway)
    gateway.daemon_threads = True
    threading.Thread(target=gateway.serve_forever, daemon=True).start()
    try:
        guest.open(args.start)
        guest.find("phone")
        guest.shot("portal")
        guest.fill("phone", args.phone)
        guest.click("send")
        guest.expect_text("message", "A code is on its way")
        guest.shot("code-sent")
        texts = [urllib.parse.parse_qs(q).get("text", [""])[0] for q in Gateway.queries]
        codes = [m.group(0) for t in texts for m in [re.search(r"\b\d{4}\b", t)] if m]
        if not codes:
            raise Failure("the gateway got no code: %r" % Gateway.queries)
        guest.fill("code", codes[-1])
        guest.click("login")
        guest.online("online", args.internet)
    finally:
        gateway.shutdown()


FLOWS = {"password": password_flow, "onekey": onekey_flow, "sms": sms_flow}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("flow", choices=["check"] + sorted(FLOWS))
    parser.add_argument("--out", required=True)
    parser.add_argument("--start")
    parser.add_argument("--internet")
    parser.add_argument("--link")
    parser.add_argument("--phone", default="13800000000")
    parser.add_argument("--gateway-port", type=int, default=8009)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    try:
        driver, profile = start_browser(args.out)
    except Exception as e:
        say("Chromium cannot start here: %s" % (str(e).strip().splitlines() or [type(e).__name__])[0])
        return SKIP if args.flow == "check" else 1
    try:
        if args.flow != "check":
            FLOWS[args.flow](Guest(driver, args.out, args.flow), args)
        say("%s: ok" % args.flow)
        return 0
    except Failure as e:
        say("%s: %s" % (args.flow, e))
        return 1
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
