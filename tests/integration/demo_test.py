#!/usr/bin/python3
"""The whole site end to end: scripts/demo for a few seconds against onyx-sim
and the clip, then what it left checked against what the peers did.

    demo_test.py SOURCE_DIR BUILD_DIR

- the audit store holds one event per target update that onyx-sim says it
  sent, each with a JPEG snapshot that opens as a picture of the camera's
  size (640x360), whose picture_us lies within a second of the event's time;
- the host stopped in the middle of traffic ("core stop") with no event lost
  and no half-written JPEG left in its snapshot directory;
- the operator's commands answered through -r;
- every stored event reached the demo's MQTT subscriber, and the host said
  online, then offline;
- the HTML page, opened in headless Chromium, shows every picture (the page
  sets data-pictures once loaded; --dump-dom reads it) and a screenshot of it
  is taken.
Every wait is bounded by a timeout; a failure names what it checked.
"""
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def jpeg_size(path):
    """(width, height) from the JPEG's frame header, or None when it is no JPEG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"\xff\xd8":
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    return None


def main():
    source, build = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="tarq-demo-test-")
    out = os.path.join(work, "page")
    env = dict(os.environ, DEMO_SECONDS="6", DEMO_OUT=out, BUILD_DIR=build, KEEP="1", TMPDIR=work)
    run = subprocess.run([os.path.join(source, "scripts/demo")], env=env, capture_output=True, text=True,
                         timeout=240)
    print(run.stdout)
    print(run.stderr, file=sys.stderr)
    check(run.returncode == 0, f"the demo exits 0 (it gave {run.returncode})")
    kept = re.search(r"demo: kept (\S+)", run.stdout)
    check(kept is not None, "the demo names its kept directory")
    if run.returncode != 0 or kept is None:
        return

    sim_log = open(os.path.join(out, "sim.log")).read()
    sent = re.search(r"(\d+) target updates sent", sim_log)
    check(sent is not None, "onyx-sim says how many target updates it sent")
    con = sqlite3.connect(f"file:{os.path.join(out, 'audit.db')}?mode=ro", uri=True)
    events = con.execute("select id, created_us from events order by id").fetchall()
    check(len(events) > 0, "events were stored")
    if sent:
        check(len(events) == int(sent.group(1)),
              f"one event per target update: {len(events)} events, {sent.group(1)} updates sent")
    for eid, created in events:
        rows = con.execute("select picture, picture_us, failure from snapshots where event_id = ?",
                           (eid,)).fetchall()
        check(len(rows) == 1, f"event {eid} asks for one snapshot")
        if len(rows) != 1:
            continue
        picture, picture_us, failure = rows[0]
        check(picture is not None and failure is None, f"event {eid} has a picture (failure: {failure})")
        if picture is None:
            continue
        local = os.path.join(out, "snapshots", os.path.basename(picture))
        check(os.path.basename(picture) == f"{eid}-0.jpg", f"event {eid}'s file is named after it: {picture}")
        check(jpeg_size(local) == (640, 360), f"event {eid}'s JPEG is 640x360: {jpeg_size(local)}")
        check(picture_us is not None and abs(picture_us - created) < 1_000_000,
              f"event {eid}'s picture_us {picture_us} lies within a second of {created}")
    con.close()

    # The demo's own subscriber on its broker: every stored event came out, the host said online, then offline.
    received = re.search(r"events received on MQTT\s+(\d+)", run.stdout)
    check(received is not None and int(received.group(1)) == len(events),
          f"every stored event reached the MQTT subscriber: {received.group(1) if received else None} of {len(events)}")
    check(re.search(r"MQTT tarq/available\s+online offline", run.stdout) is not None,
          "the host said online, then offline, on tarq/available")
    check(re.search(r"demo: the live page: http://127\.0\.0\.1:\d+/", run.stdout) is not None,
          "the demo prints the live page's URL")

    snapshots = os.path.join(kept.group(1), "var", "snapshots")
    leftovers = [f for f in os.listdir(snapshots) if not f.endswith(".jpg")]
    check(not leftovers, f"no half-written file in the snapshot directory: {leftovers}")
    check(len([f for f in os.listdir(snapshots)]) == len(events), "one JPEG per event on disk")

    console = open(os.path.join(out, "console.txt")).read()
    for text in ["zentrop", "pelcane", "2 modules loaded", "0000001f         Sintela    running",
                 "00000020         Camera     running", "640x360   FULL", "events shown"]:
        check(text in console, f"the console through -r shows '{text}'")
    check("Please wait" in run.stdout, "the probe ran through -r")

    chromium = shutil.which("chromium")
    check(chromium is not None, "chromium is installed (scripts/install-deps)")
    if chromium:
        page = "file://" + os.path.join(out, "index.html")
        flags = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                 f"--user-data-dir={os.path.join(work, 'chromium')}"]
        dom = subprocess.run(flags + ["--virtual-time-budget=10000", "--dump-dom", page],
                             capture_output=True, text=True, timeout=120).stdout
        shown = re.search(r'data-pictures="(\d+)/(\d+)"', dom)
        check(shown is not None, "the page's script ran in Chromium")
        if shown:
            check(shown.group(1) == shown.group(2) == str(len(events)),
                  f"every picture loads: {shown.group(1)} of {shown.group(2)}, {len(events)} events")
        check("<svg" in dom and "polyline" in dom, "the tracks are drawn as SVG")
        shot = os.path.join(build, "demo-test-screenshot.png")
        subprocess.run(flags + ["--window-size=1100,1400", f"--screenshot={shot}", page],
                       capture_output=True, timeout=120)
        check(os.path.exists(shot) and os.path.getsize(shot) > 10000, f"a screenshot of the page: {shot}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
