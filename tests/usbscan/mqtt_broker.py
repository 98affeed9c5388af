"""What the MQTT tests share: a mosquitto broker of their own on a free
port of 127.0.0.1, a subscriber that keeps every message it hears, a
station whose topology file is rewritten under a running usbscan --watch,
and waiting with a limit."""

import getpass
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as paho


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def until(what, condition, seconds=10.0):
    """Polls condition until it holds (returns its value) or fails the test."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Broker:
    """mosquitto -c WORK/NAME.conf; listeners is a list of config blocks,
    the first line of each "listener PORT 127.0.0.1"."""

    def __init__(self, work, name, listeners, settings=""):
        self.work = work
        self.conf = os.path.join(work, name + ".conf")
        self.log = os.path.join(work, name + ".log")
        self.ports = [int(block.split()[1]) for block in listeners]
        with open(self.conf, "w") as f:
            # As root mosquitto would become the user "mosquitto", who may
            # not read the test's files; it stays whoever started it.
            f.write("persistence false\nuser %s\n%s\n" % (getpass.getuser(), settings))
            for block in listeners:
                f.write(block.strip() + "\n")
        self.process = None

    @property
    def port(self):
        return self.ports[0]

    def start(self):
        log = open(self.log, "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=log, stderr=log,
                                        stdin=subprocess.DEVNULL)
        log.close()
        until("the broker on port %d" % self.port, lambda: accepts(self.port))
        return self

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process = None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Subscriber:
    """Every message on the patterns, in order, as (topic, payload, retained)."""

    def __init__(self, port, patterns, user=None, password=None):
        self.messages = []
        self.lock = threading.Lock()
        self.client = paho.Client(client_id="", clean_session=True)
        if user:
            self.client.username_pw_set(user, password)
        self.client.on_message = self._message
        # Ready once the broker has acknowledged every pattern: a message
        # published before that would come from the broker's store instead,
        # marked retained.
        self.acknowledged = threading.Event()
        pending = set()

        def subscribed(client, userdata, mid, granted):
            pending.discard(mid)
            if not pending:
                self.acknowledged.set()

        def connected(client, userdata, flags, rc):
            for p in patterns:
                pending.add(client.subscribe(p, 1)[1])

        self.client.on_connect = connected
        self.client.on_subscribe = subscribed
        self.client.connect("127.0.0.1", port, 30)
        self.client.loop_start()
        if not self.acknowledged.wait(10):
            self.close()
            raise AssertionError("the broker on port %d did not take the subscriptions %s" % (port, patterns))

    def _message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload.decode("utf-8"), bool(message.retain)))

    def on(self, topic):
        with self.lock:
            return [m for m in self.messages if m[0] == topic]

    def last(self, topic):
        found = self.on(topic)
        return found[-1][1] if found else None

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def retained(port, topic, user=None, password=None, seconds=3.0):
    """The retained message of topic as a new subscriber gets it, or None."""
    s = Subscriber(port, [topic], user, password)
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            found = [m for m in s.on(topic) if m[2]]
            if found:
                return found[-1][1]
            time.sleep(0.05)
        return None
    finally:
        s.close()


class Station:
    """usbscan --watch --json on a topology file in WORK/NAME, the steps
    of TOPOLOGIES/watch put in place one at a time; usbscan is the command
    that runs it (with its emulator, if any), a list."""

    def __init__(self, usbscan, steps, work, name, args, env=None, step="0-idle"):
        self.usbscan = usbscan
        self.steps = steps
        self.name = name
        self.folder = os.path.join(work, name)
        os.makedirs(self.folder, exist_ok=True)
        self.file = os.path.join(self.folder, "station.json")
        self.out = os.path.join(self.folder, "out")
        self.err = os.path.join(self.folder, "err")
        self.put(step)
        full_env = dict(os.environ)
        full_env.pop("VORNUSB_MQTT_PASSWORD", None)
        full_env.update(env or {})
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.process = subprocess.Popen(
                usbscan + ["--watch", "--json", "--settle", "50", "--topology", self.file] + args,
                stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=full_env)

    def put(self, step):
        """Replaces the file in one step, as a careful writer does."""
        shutil.copyfile(os.path.join(self.steps, step + ".json"), self.file + ".new")
        os.replace(self.file + ".new", self.file)

    def json_of(self, step):
        """usbscan --json of a step: what the retained tree must be."""
        return subprocess.run(self.usbscan + ["--json", "--topology", os.path.join(self.steps, step + ".json")],
                              check=True, capture_output=True, text=True).stdout

    def lines(self):
        with open(self.out) as f:
            return f.read().splitlines()

    def errors(self):
        with open(self.err) as f:
            return f.read()

    def running(self):
        return self.process.poll() is None

    def stop(self, sig=signal.SIGINT):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(10)

    def describe(self):
        return "--- %s stdout:\n%s\n--- stderr:\n%s" % (self.name, "\n".join(self.lines())[-2000:], self.errors())
