#!/usr/bin/python3
"""usbscan --watch --mqtt against a real broker started here:
    mqtt_test.py [--run-with EMULATOR] USBSCAN TOPOLOGIES WORK CASE
EMULATOR runs USBSCAN (wine for usbscan.exe). TOPOLOGIES holds the watch steps (0-idle.json, ...), WORK is emptied and
holds the brokers' configurations, logs and the stations' files. CASE:
    publish   retained status and tree (== usbscan --json), an event and a
              new tree per rewrite, offline at a clean exit
    restart   the broker killed and started again empty: status and tree
              back while the watch runs on, said once, nothing replayed
    stall     a broker stopped (SIGSTOP) under many changes: the watch goes
              on in bounded memory, says so once, and catches up after
    will      kill -9 of usbscan: offline through the last will
    hostile   a broker that answers with garbage, a length past four bytes
              and, once it took the station, a packet no broker sends: the
              watch survives each, and is online once the connection
              reaches a real broker
    password  a broker with a password file: the password from the
              environment and from a file; a wrong one refused, said once
    served    usbscan --watch --serve --mqtt: one watch, the page and the
              line show the same tree, offline at a clean exit
    lineview  usbscan --serve --mqtt through a broker killed and started
              again: the station back in /api/stations, offline when stopped;
              one killed meanwhile no longer shown online
    expected  --line-stations: a listed station never heard is shown, of
              unknown state; one cleared stays; a bad list refused
    twins     two stations of one name: each says so once on stderr, the
              line view shows the name as shared; one killed leaves the
              other online, on the line view and on the broker
    linehostile  the line view under hostile publishers and requests: a
              retained tree nested 100,000 deep (it starts, and the panel
              says why), look-alike names, the station cap filled (the
              page says so), trees at the bound with unread requests
              (memory bounded), and tests/dashboard/hostile_http.mjs
    tls       mqtts:// with a CA made here: the station's certificate; a
              broker certificate for another name refused; no broker there"""

import json
import os
import shutil
import signal
import subprocess
import re
import sys
import time
import socket
import threading
import urllib.request

import paho.mqtt.client as paho

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_broker import Broker, Station, Subscriber, free_port, retained, until  # noqa: E402


def topic(station, leaf):
    return "vornusb/v1/%s/%s" % (station, leaf)


def status_of(sub, station):
    text = sub.last(topic(station, "status"))
    return json.loads(text) if text else None


def wait_online(sub, station, seconds=10.0):
    return until(station + " online", lambda: (status_of(sub, station) or {}).get("state") == "online"
                 and status_of(sub, station), seconds)


def wait_tree(sub, station, expected, seconds=10.0):
    until(station + "'s tree", lambda: sub.last(topic(station, "tree")) == expected, seconds)


def events(sub, station):
    return [json.loads(m[1]) for m in sub.on(topic(station, "events"))]


def case_publish(ctx):
    broker = ctx.broker(["listener %d 127.0.0.1" % free_port()], "allow_anonymous true")
    sub = ctx.subscriber(broker.port, ["vornusb/v1/#"])
    st = ctx.station("line-1", ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--station", "line-1"])
    status = wait_online(sub, "line-1")
    assert status["station"] == "line-1" and status["version"] and status["started"] and status["since"], status
    wait_tree(sub, "line-1", st.json_of("0-idle"))
    assert [m[2] for m in sub.on(topic("line-1", "tree"))] == [False], "a live tree, once"
    # Each rewrite: the change objects of --watch --json, one message each,
    # and the tree after them.
    for step in ("1-unconfigured", "3-second-board"):
        before = len(st.lines())
        st.put(step)
        until("the change lines of " + step, lambda: len(st.lines()) > before)
        wait_tree(sub, "line-1", st.json_of(step))
    printed = [json.loads(line) for line in st.lines()[1:]]
    until("every change as an event", lambda: events(sub, "line-1") == printed)
    assert [p["change"] for p in printed] == ["device-arrived", "burn-changed", "burn-arrived", "device-arrived"]
    assert not any(m[2] for m in sub.on(topic("line-1", "events"))), "events are not retained"
    # A new subscriber gets the station's state from the broker alone.
    assert retained(broker.port, topic("line-1", "tree")) == st.json_of("3-second-board")
    assert st.stop() == 0
    offline = json.loads(retained(broker.port, topic("line-1", "status")))
    assert offline["state"] == "offline" and offline["reason"] == "stopped" and offline["since"], offline
    assert "broker" not in st.errors(), st.errors()


def case_restart(ctx):
    port = free_port()
    broker = ctx.broker(["listener %d 127.0.0.1" % port], "allow_anonymous true")
    st = ctx.station("line-2", ["--mqtt", "mqtt://127.0.0.1:%d" % port, "--station", "line-2"])
    sub = ctx.subscriber(port, ["vornusb/v1/#"])
    wait_online(sub, "line-2")
    wait_tree(sub, "line-2", st.json_of("0-idle"))
    sub.close()
    broker.kill()
    # The watch runs on without its broker.
    st.put("2-configured")
    until("the change line while the broker is away", lambda: len(st.lines()) >= 2)
    time.sleep(1.5)
    assert st.running()
    broker.start()
    started = time.monotonic()
    sub = ctx.subscriber(port, ["vornusb/v1/#"])
    wait_online(sub, "line-2", 15)
    wait_tree(sub, "line-2", st.json_of("2-configured"), 15)
    assert time.monotonic() - started < 15
    # What happened while away is in the tree, not replayed as events.
    assert events(sub, "line-2") == [], events(sub, "line-2")
    before = len(st.lines())
    st.put("3-second-board")
    until("an event after the reconnection", lambda: len(events(sub, "line-2")) == 2)
    assert len(st.lines()) == before + 2
    wait_tree(sub, "line-2", st.json_of("3-second-board"))
    errors = st.errors()
    assert errors.count("lost the broker") == 1 and errors.count("connected again") == 1, errors
    assert st.stop() == 0


def case_stall(ctx):
    broker = ctx.broker(["listener %d 127.0.0.1" % free_port()], "allow_anonymous true")
    sub = ctx.subscriber(broker.port, ["vornusb/v1/#"])
    st = ctx.station("line-4", ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--station", "line-4"],
                     step="4-hub-unplugged")
    wait_online(sub, "line-4")
    wait_tree(sub, "line-4", st.json_of("4-hub-unplugged"))
    # A broker that takes nothing more: the watch goes on, what waits for
    # the broker stays bounded, and the overflow is said once.
    broker.process.send_signal(signal.SIGSTOP)
    try:
        for i in range(110):
            before = len(st.lines())
            st.put("5-hub-back" if i % 2 == 0 else "4-hub-unplugged")
            until("the change lines of rewrite %d" % i, lambda: len(st.lines()) > before)
        assert st.running()
        until("the overflow told", lambda: "too slowly" in st.errors())
        with open("/proc/%d/status" % st.process.pid) as f:
            resident = int([line.split()[1] for line in f if line.startswith("VmRSS:")][0])
        print("resident while the broker is stopped: %d KiB" % resident)
        # A sanitizer's shadow memory and quarantine are no measure of it.
        if not os.environ.get("VORN_SANITIZED"):
            assert resident < 64 * 1024, "%d KiB resident" % resident
    finally:
        broker.process.send_signal(signal.SIGCONT)
    # The broker back: the tree as it is now, without a reconnection.
    st.put("5-hub-back")
    wait_tree(sub, "line-4", st.json_of("5-hub-back"), 15)
    assert st.errors().count("too slowly") == 1, st.errors()
    assert st.stop() == 0


def case_will(ctx):
    broker = ctx.broker(["listener %d 127.0.0.1" % free_port()], "allow_anonymous true")
    sub = ctx.subscriber(broker.port, ["vornusb/v1/+/status"])
    st = ctx.station("line-3", ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--station", "line-3"])
    wait_online(sub, "line-3")
    st.stop(signal.SIGKILL)
    until("offline through the last will", lambda: (status_of(sub, "line-3") or {}).get("state") == "offline", 5)
    assert status_of(sub, "line-3")["reason"] == "connection lost"
    assert json.loads(retained(broker.port, topic("line-3", "status")))["state"] == "offline"


class HostileBroker:
    """A broker on a free port of 127.0.0.1 that answers each of the first
    connections with the next of answers (a list of byte strings, each sent
    after the client's first bytes, then the connection closed; a tuple is
    sent piece by piece, 0.3 s apart), and relays every later connection to
    the real broker on relay_port."""

    def __init__(self, answers, relay_port):
        self.answers, self.relay_port = list(answers), relay_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.answered = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if self.answered < len(self.answers):
                answer = self.answers[self.answered]
                self.answered += 1
                threading.Thread(target=self._answer, args=(conn, answer), daemon=True).start()
            else:
                upstream = socket.create_connection(("127.0.0.1", self.relay_port))
                for a, b in ((conn, upstream), (upstream, conn)):
                    threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _answer(conn, answer):
        with conn:
            conn.settimeout(5)
            try:
                conn.recv(65536)
                for piece in answer if isinstance(answer, tuple) else (answer,):
                    conn.sendall(piece)
                    time.sleep(0.3)
            except OSError:
                pass

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def case_hostile(ctx):
    broker = ctx.broker(["listener %d 127.0.0.1" % free_port()], "allow_anonymous true")
    sub = ctx.subscriber(broker.port, ["vornusb/v1/#"])
    hostile = HostileBroker([
        b"HTTP/1.1 400 Bad Request\r\n\r\n",
        b"\x20\xff\xff\xff\xff\x7f",
        # Taken, then a PUBLISH at QoS 3.
        (b"\x20\x02\x00\x00", b"\x36\x05\x00\x01t\x00\x01"),
    ], broker.port)
    try:
        st = ctx.station("hostile", ["--mqtt", "mqtt://127.0.0.1:%d" % hostile.port, "--station", "hostile"])
        wait_online(sub, "hostile", 20)
        wait_tree(sub, "hostile", st.json_of("0-idle"))
        assert hostile.answered == 3 and st.running(), st.errors()
        errors = st.errors()
        assert errors.count("cannot connect") == 1 and "connected" in errors, errors
        # Each failure has its reason, never the C library's "Success".
        assert "(Success)" not in errors, errors
        assert st.stop() == 0
        offline = json.loads(retained(broker.port, topic("hostile", "status")))
        assert offline["state"] == "offline" and offline["reason"] == "stopped", offline
    finally:
        hostile.close()


def case_password(ctx):
    passwords = os.path.join(ctx.work, "passwords")
    subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "station", "s3cret pass"], check=True)
    subprocess.run(["mosquitto_passwd", "-b", passwords, "viewer", "look"], check=True)
    os.chmod(passwords, 0o600)
    broker = ctx.broker(["listener %d 127.0.0.1" % free_port()],
                        "allow_anonymous false\npassword_file %s" % passwords)
    sub = ctx.subscriber(broker.port, ["vornusb/v1/+/status"], "viewer", "look")
    url = "mqtt://127.0.0.1:%d" % broker.port
    ctx.station("env", ["--mqtt", url, "--station", "env", "--mqtt-user", "station"],
                env={"VORNUSB_MQTT_PASSWORD": "s3cret pass"})
    with open(os.path.join(ctx.work, "password"), "w") as f:
        f.write("s3cret pass\n")
    ctx.station("file", ["--mqtt", url, "--station", "file", "--mqtt-user", "station",
                         "--mqtt-password-file", os.path.join(ctx.work, "password")])
    wrong = ctx.station("wrong", ["--mqtt", url, "--station", "wrong", "--mqtt-user", "station"],
                        env={"VORNUSB_MQTT_PASSWORD": "guess"})
    wait_online(sub, "env")
    wait_online(sub, "file")
    until("the refusal told", lambda: "not authorised" in wrong.errors())
    time.sleep(2)  # a few tries more
    assert wrong.running() and wrong.errors().count("not authorised") == 1, wrong.errors()
    assert status_of(sub, "wrong") is None


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def make_certificates(folder):
    """A CA, broker certificates for 127.0.0.1/localhost and for another
    name, and a station's own certificate, all signed by the CA."""
    def path(name):
        return os.path.join(folder, name)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=line test CA",
            "-keyout", path("ca.key"), "-out", path("ca.pem"))
    for name, names in (("broker", "IP:127.0.0.1,DNS:localhost"), ("other", "DNS:broker.elsewhere.example"),
                        ("station", "DNS:station")):
        with open(path(name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % names)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", path(name + ".key"),
                "-out", path(name + ".csr"))
        openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", path(name + ".ext"), "-out", path(name + ".pem"))
    return path


def case_tls(ctx):
    path = make_certificates(ctx.work)
    plain, good, other = free_port(), free_port(), free_port()
    broker = ctx.broker([
        "listener %d 127.0.0.1" % plain,
        "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true"
        % (good, path("ca.pem"), path("broker.pem"), path("broker.key")),
        "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s"
        % (other, path("ca.pem"), path("other.pem"), path("other.key")),
    ], "allow_anonymous true")
    sub = ctx.subscriber(broker.port, ["vornusb/v1/#"])
    st = ctx.station("tls", ["--mqtt", "mqtts://127.0.0.1:%d" % good, "--station", "tls", "--mqtt-cafile",
                             path("ca.pem"), "--mqtt-cert", path("station.pem"), "--mqtt-key", path("station.key")])
    # The broker's certificate names another host: refused, said once.
    wrong = ctx.station("wrong-name", ["--mqtt", "mqtts://127.0.0.1:%d" % other, "--station", "wrong-name",
                                       "--mqtt-cafile", path("ca.pem")])
    # No broker there at all: said once too (the TLS handshake never starts).
    away = ctx.station("tls-away", ["--mqtt", "mqtts://127.0.0.1:%d" % free_port(), "--station", "tls-away",
                                    "--mqtt-cafile", path("ca.pem")])
    wait_online(sub, "tls")
    wait_tree(sub, "tls", st.json_of("0-idle"))
    until("no broker there, told", lambda: "cannot connect" in away.errors())
    until("the certificate refused", lambda: "certificate verify failed" in wrong.errors())
    time.sleep(1.5)
    assert wrong.running() and wrong.errors().count("cannot connect") == 1, wrong.errors()
    assert away.running() and away.errors().count("cannot connect") == 1, away.errors()
    assert status_of(sub, "wrong-name") is None


def case_lineview(ctx):
    port = free_port()
    broker = ctx.broker(["listener %d 127.0.0.1" % port], "allow_anonymous true")
    url = "mqtt://127.0.0.1:%d" % port
    st = ctx.station("line-5", ["--mqtt", url, "--station", "line-5"])
    gone = ctx.station("line-6", ["--mqtt", url, "--station", "line-6"], step="2-configured")
    line = ctx.line_view(url)

    def stations():
        with urllib.request.urlopen(line.url + "api/stations", timeout=5) as answer:
            return json.load(answer)

    def shows(states, trees):
        doc = stations()
        s = doc["stations"]
        return (doc["broker"]["connected"] and [x["name"] for x in s] == ["line-5", "line-6"]
                and [x["state"] for x in s] == states and [x["tree"] for x in s] == trees)

    idle, configured = json.loads(st.json_of("0-idle")), json.loads(st.json_of("2-configured"))
    until("the stations in the line view", lambda: shows(["online", "online"], [idle, configured]))
    # The broker gone and back empty: the line view says so, connects
    # again, and has the station again from what it publishes anew. One
    # that went meanwhile, with nobody to hear its last will, is no longer
    # shown online.
    broker.kill()
    until("the broker's loss in /api/stations", lambda: not stations()["broker"]["connected"])
    gone.stop(signal.SIGKILL)
    st.put("2-configured")
    until("the change line while the broker is away", lambda: len(st.lines()) >= 2)
    broker.start()
    until("the station back in the line view", lambda: shows(["online", "unknown"], [configured, configured]), 15)
    assert line.errors().count("lost the broker") == 1, line.errors()
    assert st.stop() == 0
    until("the station offline", lambda: shows(["offline", "unknown"], [configured, configured]))
    line.process.send_signal(ctx.stop_signal)
    assert line.process.wait(10) == 0


def case_linehostile(ctx):
    port = free_port()
    ctx.broker(["listener %d 127.0.0.1" % port], "allow_anonymous true")
    pub = paho.Client(client_id="", clean_session=True)
    pub.connect("127.0.0.1", port, 30)
    pub.loop_start()

    def publish(station, leaf, payload, retain=True):
        info = pub.publish(topic(station, leaf), payload, qos=1, retain=retain)
        info.wait_for_publish(10)

    online = json.dumps({"state": "online"})
    # Retained before the line view starts: once a crash at every start.
    publish("line-7", "status", online)
    publish("line-7", "tree", '{"a":' + "[" * 100000 + "]" * 100000 + "}")
    for name in ["\u202e7-enil", "line\u20287", "line-\u200b7", "\ufeffline-7", " ", "line-7 "]:
        publish(name, "status", online)
    line = ctx.line_view("mqtt://127.0.0.1:%d" % port)
    time.sleep(0.5)
    assert line.process.poll() is None, "the line view ended at its start: " + line.errors()[-2000:]
    print("line view: %d KiB resident at the start" % resident_kib(line.process.pid))

    def stations():
        with urllib.request.urlopen(line.url + "api/stations", timeout=10) as answer:
            return json.load(answer)

    def station(doc, name):
        return next((s for s in doc["stations"] if s["name"] == name), None)

    until("line-7 with its refusal", lambda: "nested deeper" in ((station(stations(), "line-7") or {}).get("note") or ""))
    doc = stations()
    assert [s["name"] for s in doc["stations"]] == ["line-7"], doc["stations"]
    assert station(doc, "line-7")["tree"] is None

    node = shutil.which("node")
    if node:
        hostile = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dashboard", "hostile_http.mjs")
        subprocess.run([node, hostile, line.url, "api/stations"], check=True, timeout=120)
    else:
        print("node not found: the hostile requests are left out")

    # Trees at the bound, and requests that never read what they asked
    # for while every status change makes a new document.
    tree = '{"a":"' + "x" * ((4 << 20) - 16) + '"}'
    names = ["big-%d" % i for i in range(8)]
    for name in names:
        publish(name, "status", online)
        publish(name, "tree", tree)
    until("the trees at the bound", lambda: all((station(stations(), n) or {}).get("tree") for n in names), 30)
    print("line view: %d KiB resident with 8 trees of 4 MiB" % resident_kib(line.process.pid))
    readers = []
    for i in range(8):
        r = socket.create_connection(("127.0.0.1", int(line.url.rsplit(":", 1)[1].strip("/"))))
        r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        r.sendall(b"GET /api/stations HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        readers.append(r)
        for k in range(3):
            publish("big-0", "status", json.dumps({"state": "online", "since": "%d-%d" % (i, k)}), retain=False)
        time.sleep(0.1)
    resident = resident_kib(line.process.pid)
    for r in readers:
        r.close()
    print("line view: %d KiB resident with 8 trees of 4 MiB and 8 unread requests" % resident)
    if os.environ.get("VORN_SANITIZED") != "1":
        assert resident < (LINE_VIEW_MAX_KIB_WINE if ctx.emulated else LINE_VIEW_MAX_KIB), resident

    # The station table filled by junk: the page says so.
    for i in range(1200):
        pub.publish(topic("junk-%d" % i, "status"), online, qos=0)
    publish("line-8", "status", online)
    until("the line full", lambda: (stations().get("full") or {}).get("turnedAway", 0) > 0, 20)
    doc = stations()
    assert len(doc["stations"]) == 1000 and doc["full"]["stations"] == 1000, doc["full"]
    assert station(doc, "line-8") is None
    pub.loop_stop()
    pub.disconnect()
    line.process.send_signal(ctx.stop_signal)
    assert line.process.wait(10) == 0


# What docs/usbscan.md states as the line view's most resident memory.
LINE_VIEW_MAX_KIB = 200 * 1024
# usbscan.exe's under Wine, Wine's own 57 MB at the start included.
LINE_VIEW_MAX_KIB_WINE = 320 * 1024


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def case_served(ctx):
    port = free_port()
    broker = ctx.broker(["listener %d 127.0.0.1" % port], "allow_anonymous true")
    url = "mqtt://127.0.0.1:%d" % port
    sub = ctx.subscriber(port, ["vornusb/v1/#"])
    station_file = os.path.join(ctx.work, "served.json")

    def put(step):
        shutil.copyfile(os.path.join(ctx.steps, step + ".json"), station_file + ".new")
        os.replace(station_file + ".new", station_file)

    def json_of(step):
        return subprocess.run(ctx.usbscan + ["--json", "--topology", os.path.join(ctx.steps, step + ".json")],
                              check=True, capture_output=True, text=True).stdout

    put("0-idle")
    page = ctx.line_view(url, ["--watch", "--station", "served", "--settle", "50", "--topology", station_file],
                         name="served")

    def tree():
        with urllib.request.urlopen(page.url + "api/tree", timeout=5) as answer:
            return json.load(answer)

    def both_show(step):
        expected = json_of(step)
        wait_tree(sub, "served", expected)
        until("the page's tree at " + step, lambda: tree() == json.loads(expected))

    assert wait_online(sub, "served")["station"] == "served"
    both_show("0-idle")
    with urllib.request.urlopen(page.url, timeout=5) as answer:
        assert b"burn-count" in answer.read(), "the station's page at /"
    put("3-second-board")
    both_show("3-second-board")
    until("the changes as events", lambda: [e["change"] for e in events(sub, "served")].count("burn-arrived") == 2)
    page.process.send_signal(signal.SIGINT)
    assert page.process.wait(10) == 0
    offline = json.loads(retained(port, topic("served", "status")))
    assert offline["state"] == "offline" and offline["reason"] == "stopped", offline
    assert "broker" not in page.errors(), page.errors()


def case_twins(ctx):
    port = free_port()
    broker = ctx.broker(["listener %d 127.0.0.1" % port], "allow_anonymous true")
    url = "mqtt://127.0.0.1:%d" % port
    sub = ctx.subscriber(port, ["vornusb/v1/+/status"])
    line = ctx.line_view(url)

    def twin():
        with urllib.request.urlopen(line.url + "api/stations", timeout=5) as answer:
            return next((s for s in json.load(answer)["stations"] if s["name"] == "twin"), None)

    first = ctx.station("twin-1", ["--mqtt", url, "--station", "twin"])
    status = wait_online(sub, "twin")
    instance = status["instance"]
    assert instance["host"] and len(instance["token"]) == 16, status
    assert instance["pid"] == first.process.pid or (ctx.emulated and instance["pid"] > 0), status
    second = ctx.station("twin-2", ["--mqtt", url, "--station", "twin"], step="2-configured")
    # Each hears of the other, says so once, and the line view shows both.
    said = 'another usbscan publishes as station "twin" too'
    until("both stations to say so", lambda: said in first.errors() and said in second.errors())
    shown = until("the name shown as shared", lambda: (twin() or {}).get("duplicate") and twin())
    assert shown["state"] == "online" and len(shown["instances"]) == 2, shown
    if not ctx.emulated:
        assert all(" %d" % p in " ".join(shown["instances"]) for p in (first.process.pid, second.process.pid)), shown
    # One of them killed: its last will is not the other's.
    second.stop(signal.SIGKILL)
    until("one instance left", lambda: twin()["duplicate"] is False)
    time.sleep(0.5)
    assert twin()["state"] == "online", twin()
    until("the station's own status again on the broker",
          lambda: json.loads(retained(port, topic("twin", "status")))["instance"]["token"] == instance["token"])
    assert json.loads(retained(port, topic("twin", "status")))["state"] == "online"
    assert first.errors().count(said) == 1 and second.errors().count(said) == 1, first.errors() + second.errors()
    assert first.stop() == 0
    until("the station offline once the last goes", lambda: twin()["state"] == "offline")


def case_expected(ctx):
    port = free_port()
    broker = ctx.broker(["listener %d 127.0.0.1" % port], "allow_anonymous true")
    url = "mqtt://127.0.0.1:%d" % port
    listed = os.path.join(ctx.work, "line.txt")
    with open(listed, "w") as f:
        f.write("# the benches of line 3\nbench-a\r\n  bench-b  \n\n")
    st = ctx.station("bench-a", ["--mqtt", url, "--station", "bench-a"])
    wait_online(ctx.subscriber(port, ["vornusb/v1/+/status"]), "bench-a")
    line = ctx.line_view(url, ["--line-stations", listed])

    def stations():
        with urllib.request.urlopen(line.url + "api/stations", timeout=5) as answer:
            return {s["name"]: s for s in json.load(answer)["stations"]}

    shown = until("both benches", lambda: (stations().get("bench-a") or {}).get("state") == "online" and stations())
    assert list(shown) == ["bench-a", "bench-b"] and shown["bench-a"]["expected"], shown
    assert shown["bench-b"]["state"] == "unknown" and shown["bench-b"]["tree"] is None, shown["bench-b"]
    # Cleared from the broker, an expected station stays, as unknown.
    assert st.stop() == 0
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-r", "-n", "-t", topic("bench-a", "status")],
                   check=True)
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-r", "-n", "-t", topic("bench-a", "tree")],
                   check=True)
    until("bench-a unknown, still listed", lambda: stations()["bench-a"]["state"] == "unknown")
    # A list with a name no station can have is refused, with its line; one
    # larger than any list of stations is not read at all.
    for text, said in (("bench-a\nbench/b\n", "line.txt:2:"), ("#" * (1001 * 256 + 1), "is larger than a list")):
        with open(listed, "w") as f:
            f.write(text)
        refused = subprocess.run(ctx.usbscan + ["--serve", "127.0.0.1:0", "--mqtt", url, "--line-stations", listed],
                                 capture_output=True, text=True, timeout=10)
        assert refused.returncode != 0 and said in refused.stderr, refused


class LineView:
    """usbscan --serve 127.0.0.1:0 --mqtt URL (and ARGS); url is where it
    serves."""

    def __init__(self, usbscan, work, broker_url, args=(), name="line-view"):
        self.err = os.path.join(work, name + ".err")
        with open(self.err, "w") as err:
            self.process = subprocess.Popen(usbscan + ["--serve", "127.0.0.1:0", "--mqtt", broker_url] + list(args),
                                            stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline()
        match = re.search(r"http://\S+/", first)
        assert match, "no address from the line view: " + first + self.errors()
        self.url = match.group(0)

    def errors(self):
        with open(self.err) as f:
            return f.read()


class Context:
    def __init__(self, usbscan, steps, work, emulated=False):
        self.usbscan, self.steps, self.work = usbscan, steps, work
        # usbscan.exe under Wine: Windows has no SIGTERM (Wine ends the
        # process without a word), so it is stopped with Ctrl-C, SIGINT; the
        # process id it publishes is its Windows one.
        self.emulated = emulated
        self.stop_signal = signal.SIGINT if emulated else signal.SIGTERM
        self.brokers, self.subscribers, self.stations, self.lines = [], [], [], []

    def broker(self, listeners, settings):
        b = Broker(self.work, "broker%d" % len(self.brokers), listeners, settings)
        self.brokers.append(b)
        return b.start()

    def subscriber(self, port, patterns, user=None, password=None):
        s = Subscriber(port, patterns, user, password)
        self.subscribers.append(s)
        return s

    def line_view(self, broker_url, args=(), name="line-view"):
        v = LineView(self.usbscan, self.work, broker_url, args, name)
        self.lines.append(v)
        return v

    def station(self, name, args, env=None, step="0-idle"):
        s = Station(self.usbscan, self.steps, self.work, name, args, env, step)
        self.stations.append(s)
        return s

    def close(self, failed):
        for v in self.lines:
            if failed:
                print("--- line view:\n" + v.errors(), file=sys.stderr)
            if v.process.poll() is None:
                v.process.kill()
                v.process.wait()
            v.process.stdout.close()
        for s in self.stations:
            if failed:
                print(s.describe(), file=sys.stderr)
            if s.running():
                s.process.kill()
                s.process.wait()
        for s in self.subscribers:
            s.close()
        for b in self.brokers:
            b.stop()
            if failed:
                with open(b.log) as f:
                    print("--- %s:\n%s" % (b.log, f.read()[-3000:]), file=sys.stderr)


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main(argv):
    run_with = []
    if len(argv) > 1 and argv[1] == "--run-with":
        run_with = [argv[2]]
        argv = argv[:1] + argv[3:]
    usbscan, steps, work, case = argv[1:5]
    usbscan = run_with + [usbscan]
    if not shutil.which("mosquitto"):
        print("mosquitto not installed")
        return 77
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    ctx = Context(usbscan, steps, work, bool(run_with))
    failed = True
    try:
        CASES[case](ctx)
        failed = False
    finally:
        ctx.close(failed)
    print("%s: passed" % case)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
