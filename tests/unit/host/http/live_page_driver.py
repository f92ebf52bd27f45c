#!/usr/bin/python3
"""Drives headless Chromium over its DevTools pipe for the live page's test.

    live_page_driver.py URL FIRST TOTAL PICTURES SCREENSHOT

Opens URL in a new, empty profile; prints "loaded" once the page shows FIRST
events with every picture loaded; then waits, without a reload, until it
shows TOTAL events and PICTURES pictures, every one loaded, saves a PNG screenshot and
prints "ok events=N pictures=A/B". Any failure prints "failed: why". Every
wait is bounded (60 s in all). Only the standard library.
"""
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

DEADLINE = time.monotonic() + 60


class Browser:
    def __init__(self, chromium, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def fds():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=1280,1400",
                "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        # The fds are closed after preexec_fn runs, so 3 and 4 are kept by number.
        self.proc = subprocess.Popen(args, preexec_fn=fds, pass_fds=(3, 4, to_child_r, from_child_w),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self.receive()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def receive(self):
        while b"\0" not in self.buffer:
            left = DEADLINE - time.monotonic()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
                raise RuntimeError("no answer from chromium in time")
            chunk = os.read(self.from_child, 1 << 20)
            if not chunk:
                raise RuntimeError("chromium closed its pipe")
            self.buffer += chunk
        msg, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(msg)

    def close(self):
        try:
            self.call("Browser.close")
        except RuntimeError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# Until the page has loaded (about:blank still, or the body not parsed yet), it shows nothing.
STATE = ("(function () { var s = document.getElementById('status');"
         " if (!s || !document.body.hasAttribute('data-events')) return JSON.stringify({events: 0, pictures: '0/0', status: ''});"
         " return JSON.stringify({events: +document.body.getAttribute('data-events'),"
         " pictures: document.body.getAttribute('data-pictures'), status: s.textContent}); })()")


def wait_for(browser, session, events, pictures=1):
    state = {}
    while time.monotonic() < DEADLINE:
        r = browser.call("Runtime.evaluate", {"expression": STATE, "returnByValue": True}, session)
        if "exceptionDetails" in r or "value" not in r.get("result", {}):
            raise RuntimeError(f"the page's state cannot be read: {r}")
        state = json.loads(r["result"]["value"])
        shown, total = state["pictures"].split("/")
        if state["events"] >= events and shown == total and int(total) >= pictures:
            return state
        # Bounded pause between looks, inside the page: it goes on running meanwhile.
        browser.call("Runtime.evaluate", {"expression": "new Promise(r => setTimeout(r, 100))",
                                          "awaitPromise": True}, session)
    raise RuntimeError(f"the page shows {state} after 60 s, waiting for {events} events and {pictures} pictures")


def main():
    url, first, total, pictures, screenshot = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("failed: no chromium on PATH", flush=True)
        return 1
    profile = tempfile.mkdtemp(prefix="tarq-chromium-")
    browser = Browser(chromium, profile)
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Page.enable", {}, session)
        browser.call("Page.navigate", {"url": url}, session)
        wait_for(browser, session, first)
        print("loaded", flush=True)
        state = wait_for(browser, session, total, pictures)
        shot = browser.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}, session)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print(f"ok events={state['events']} pictures={state['pictures']} status={state['status']}", flush=True)
        return 0
    except (RuntimeError, KeyError, ValueError) as e:
        print(f"failed: {e}", flush=True)
        return 1
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
