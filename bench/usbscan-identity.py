#!/usr/bin/env python3
"""What usbscan prints, serves and publishes, compared byte for byte between
two programs: a change that is meant to change none of it must pass this.

    python3 bench/usbscan-identity.py OLD_USBSCAN NEW_USBSCAN [WORK_DIR]

On every topology of examples/ and tests/usbscan/topologies/: the tree
(plain, -v, -vv, ASCII, coloured), --json, --burn-only and the filters. On
the watch station's steps, rewritten one at a time: --watch, --watch --json,
the dashboard's /api/tree and event stream (--serve), its whole answers
(heads too) for the page's files, /api/tree and the event stream's start,
and every message of --watch --mqtt on a mosquitto broker of its own (when
mosquitto and paho are there). Times are taken out of what is compared; everything else must be
the same bytes. Exit 0 when it is.
"""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STEPS = os.path.join(ROOT, "tests", "usbscan", "topologies", "watch")
sys.path.insert(0, os.path.join(ROOT, "tests", "usbscan"))

ARGS = [[], ["-v"], ["-vv"], ["--ascii"], ["--color=always"], ["--color=always", "-vv"], ["--json"],
        ["--burn-only"], ["--burning"], ["--burning", "--json"], ["--vid", "5A17"], ["--vid", "5A17", "--json"],
        ["--hub", "1"], ["--hub", "1", "--json"]]
TIMES = [re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"), re.compile(r"^\d\d:\d\d:\d\d", re.M)]

failed = []


def same(what, old, new):
    if old != new:
        failed.append(what)
        print("usbscan-identity: %s differs" % what, file=sys.stderr)


# What is another process's in every run: the publisher's pid and token.
INSTANCE = re.compile(r'"pid":\d+|"token":"[0-9a-f]+"')


def untimed(text):
    for pattern in TIMES:
        text = pattern.sub("TIME", text)
    return INSTANCE.sub("INSTANCE", text)


def run(program, args):
    p = subprocess.run([program] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ROOT,
                       env=dict(os.environ, COLUMNS="100"))
    return p.returncode, p.stdout, p.stderr


def until(condition, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return False


class Session:
    """The program on a topology file rewritten step by step: each step
    put in place once the last one was scanned (--log counts the scans)."""

    def __init__(self, program, work, args):
        self.file = os.path.join(work, "station.json")
        self.err = os.path.join(work, "err")
        self.out = os.path.join(work, "out")
        self.put("0-idle")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.process = subprocess.Popen([program, "--topology", self.file, "--log", "--settle", "0"] + args,
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        if not until(lambda: "usbscan: watching" in self.errors()):
            self.kill()
            raise AssertionError("%s %s did not start watching" % (program, args))

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def put(self, step):
        shutil.copy(os.path.join(STEPS, step + ".json"), self.file + ".new")
        os.replace(self.file + ".new", self.file)

    def errors(self):
        with open(self.err, encoding="utf-8", errors="replace") as f:
            return f.read()

    def output(self):
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return f.read()

    def scans(self):
        return self.errors().count("Scan usb device")

    def step(self, step, seen=None):
        before = self.scans()
        self.put(step)
        if not until(lambda: self.scans() > before):
            self.kill()
            raise AssertionError("no rescan after " + step)
        if seen:
            until(seen)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()
        with open(self.out, "rb") as f:
            return f.read()


def steps():
    return [os.path.basename(p)[:-5] for p in sorted(glob.glob(os.path.join(STEPS, "*.json")))][1:]


def watch(program, work, args):
    s = Session(program, work, ["--watch"] + args)
    for step in steps():
        s.step(step)
    return untimed(s.stop().decode("utf-8", "replace"))


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


class Events(threading.Thread):
    """The dashboard's event stream, every data line in order."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.response = urllib.request.urlopen(url, timeout=30)
        self.lines = []
        self.start()

    def run(self):
        try:
            for line in self.response:
                if line.startswith(b"data:"):
                    self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))
        except Exception:  # the server stopped
            pass


WEB = os.path.join(ROOT, "tools", "usbscan", "web")


def answer(port, path, seconds=1.0):
    """The whole answer to a GET of `path`, head and body, as sent; for a
    stream, what came within `seconds`."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
    sock.settimeout(seconds)
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    sock.close()
    return untimed(got.decode("latin-1").replace(":%d" % port, ":PORT"))


def serve(program, work):
    s = Session(program, work, ["--serve", "127.0.0.1:0"])
    try:
        until(lambda: "dashboard is at" in s.output())
        url = re.search(r"dashboard is at (http://\S+/)", s.output()).group(1)
        port = int(re.search(r":(\d+)/$", url).group(1))
        # Every file of the page, /api/tree and the event stream's start,
        # as sent: heads and framing too.
        paths = ["/" if name == "index.html" else "/" + name for name in sorted(os.listdir(WEB))]
        pages = [answer(port, path) for path in paths + ["/api/tree"]] + [answer(port, "/api/events", 0.5)]
        events = Events(url + "api/events")
        until(lambda: events.lines)
        trees = [get(url + "api/tree")]
        for step in steps():
            count = len(events.lines)
            s.step(step, lambda: len(events.lines) > count)
            trees.append(get(url + "api/tree"))
    finally:
        s.stop()
    return trees, [untimed(line) for line in events.lines], pages


def mqtt(program, work):
    from mqtt_broker import Broker, Subscriber, free_port
    broker = Broker(work, "broker", ["listener %d 127.0.0.1\nallow_anonymous true" % free_port()]).start()
    try:
        sub = Subscriber(broker.port, ["vornusb/v1/identity/#"])
        s = Session(program, work, ["--watch", "--quiet", "--mqtt", "mqtt://127.0.0.1:%d" % broker.port,
                                    "--station", "identity"])
        try:
            until(lambda: sub.on("vornusb/v1/identity/tree"))
            for step in steps():
                count = len(sub.messages)
                s.step(step, lambda: len(sub.messages) > count)
            time.sleep(0.3)
        finally:
            s.stop()
        time.sleep(0.3)
        sub.close()
        return [(t, untimed(p), r) for t, p, r in sub.messages]
    finally:
        broker.stop()


def main():
    if len(sys.argv) < 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    old, new = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="usbscan-identity-")
    topologies = sorted(glob.glob(os.path.join(ROOT, "examples", "*.json")) +
                        glob.glob(os.path.join(ROOT, "tests", "usbscan", "topologies", "*.json")) +
                        glob.glob(os.path.join(STEPS, "*.json")))
    for topology in topologies:
        for args in ARGS:
            full = ["--topology", os.path.relpath(topology, ROOT)] + args
            same(" ".join(full), run(old, full), run(new, full))
    for name, args in [("--watch", []), ("--watch --json", ["--json"]), ("--watch -q", ["--quiet"])]:
        results = []
        for program in (old, new):
            os.makedirs(os.path.join(work, "watch"), exist_ok=True)
            results.append(watch(program, os.path.join(work, "watch"), args))
        same(name + " over the steps", *results)
    results = []
    for program in (old, new):
        os.makedirs(os.path.join(work, "serve"), exist_ok=True)
        results.append(serve(program, os.path.join(work, "serve")))
    counts = "%d trees, %d events" % (len(results[1][0]), len(results[1][1]))
    same("/api/tree over the steps", results[0][0], results[1][0])
    same("/api/events over the steps", results[0][1], results[1][1])
    same("the page's files, /api/tree and the event stream, heads and all", results[0][2], results[1][2])
    if shutil.which("mosquitto"):
        try:
            import paho.mqtt.client  # noqa: F401
            results = []
            for program in (old, new):
                os.makedirs(os.path.join(work, "mqtt"), exist_ok=True)
                results.append(mqtt(program, os.path.join(work, "mqtt")))
            same("the MQTT messages over the steps", *results)
            counts += ", %d messages" % len(results[1])
        except ImportError:
            print("usbscan-identity: no paho-mqtt, the MQTT messages not compared", file=sys.stderr)
    checked = len(topologies) * len(ARGS)
    print("usbscan-identity: %d scans, 3 watches, the dashboard (%s): %s" %
          (checked, counts, "the same" if not failed else "%d differ" % len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
