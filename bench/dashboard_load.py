"""The dashboard under load, driven by bench/dashboard_load.sh.

Writes a station of DEVICES devices (hubs of seven ports full of boards on
eight controllers) to a topology file, starts `usbscan --serve` on a free
port of 127.0.0.1 over it, and rewrites the file every 100 ms (beside it,
then renamed, as an editor saves): each rewrite gives the first board a new
instance number, so every rewrite is a change the event stream carries.
After a few idle seconds, CLIENTS event-stream readers connect and read for
SECONDS; then they all leave and the server is given a few seconds more.

Prints the server's resident size (VmRSS) idle, during the clients (the
highest sample) and after they left, and the lag: for every rewrite, the
time until a client first reads an event carrying it or a later one
(a later rewrite stands for the ones it replaced), over all clients.
"""

import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

REWRITE_EVERY = 0.1
IDLE_SECONDS = 3.0
AFTER_SECONDS = 5.0
MARK = re.compile(rb"board-0-(\d+)")


def board(name, vid_pid="5A17&PID_C003"):
    return {
        "device": {
            "hardwareIds": ["USB\\VID_%s&REV_0100" % vid_pid],
            "interfacePath": "\\\\?\\USB#VID_%s#%s#{a5dcbf10-6530-11d2-901f-00c04fb951ed}" % (vid_pid, name),
        },
        "config": 1,
    }


def station(devices, mark):
    """DEVICES devices: per controller eight root ports with a hub each,
    seven boards under every hub, until the count is reached."""
    controllers = []
    left = devices
    c = 0
    while left > 0:
        ports = []
        for r in range(8):
            if left <= 0:
                ports.append(None)
                continue
            left -= 1
            hub_ports = []
            for p in range(7):
                if left <= 0:
                    hub_ports.append(None)
                    continue
                left -= 1
                n = len(controllers) * 56 + r * 7 + p
                hub_ports.append(board("board-0-%d" % mark if n == 0 else "board-%d" % n))
            ports.append({"hub": {"name": "USB#VID_05E3&PID_0610#hub-%d-%d" % (c, r), "ports": hub_ports}})
        controllers.append({"description": "Station controller %d" % c, "rootHub": {"name": "usb%d" % (c + 1), "ports": ports}})
        c += 1
    return {"version": 1, "hostControllers": controllers}


def write(path, devices, mark):
    text = json.dumps(station(devices, mark), indent=1)
    with open(path + ".next", "w") as f:
        f.write(text)
    os.replace(path + ".next", path)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), 5)
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        self.sock.setblocking(False)
        self.tail = b""
        self.seen = -1      # the highest rewrite read so far
        self.bytes = 0


def main():
    usbscan, devices, clients, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    extra = sys.argv[5:]
    work = tempfile.mkdtemp(prefix="dashboard-load-")
    topology = os.path.join(work, "station.json")
    mark = 0
    write(topology, devices, mark)
    written = {0: time.monotonic()}
    port = free_port()
    err = open(os.path.join(work, "serve.err"), "w")
    server = subprocess.Popen([usbscan, "--serve", "127.0.0.1:%d" % port, "--topology", topology] + extra,
                              stdout=subprocess.DEVNULL, stderr=err)
    conns = []
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    err.flush()
                    with open(err.name) as f:
                        sys.stderr.write(f.read()[-2000:])
                    sys.exit("dashboard_load: the server did not start")
                time.sleep(0.05)

        next_write = time.monotonic()

        def rewrite_due():
            nonlocal mark, next_write
            now = time.monotonic()
            if now >= next_write:
                mark += 1
                write(topology, devices, mark)
                written[mark] = time.monotonic()
                next_write += REWRITE_EVERY
                if next_write < now:
                    next_write = now + REWRITE_EVERY

        def run_for(span, sel=None, samples=None):
            end = time.monotonic() + span
            while time.monotonic() < end:
                rewrite_due()
                if samples is not None:
                    samples.append(rss_kb(server.pid))
                timeout = max(0.0, min(next_write, end) - time.monotonic())
                if sel is None:
                    time.sleep(min(timeout, 0.05))
                    continue
                for key, _ in sel.select(min(timeout, 0.05)):
                    read(key.data)

        lags = []

        def read(client):
            try:
                data = client.sock.recv(1 << 20)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                return
            now = time.monotonic()
            client.bytes += len(data)
            text = client.tail + data
            client.tail = text[-32:]
            top = max((int(m) for m in MARK.findall(text)), default=-1)
            if top > client.seen:
                # Every rewrite up to top is shown now; the ones between the
                # last shown and top waited this long.
                for k in range(max(client.seen + 1, 1), top + 1):
                    if k in written:
                        lags.append(now - written[k])
                client.seen = top

        run_for(IDLE_SECONDS)
        idle = rss_kb(server.pid)

        sel = selectors.DefaultSelector()
        for _ in range(clients):
            c = Client(port)
            conns.append(c)
            sel.register(c.sock, selectors.EVENT_READ, c)
        # The first state every client gets is counted from the time it
        # connected, not as lag of a rewrite before it.
        for c in conns:
            c.seen = mark
        samples = []
        run_for(seconds, sel, samples)
        during_peak, during_last = max(samples), samples[-1]
        alive = sum(1 for c in conns if c.bytes > 0)
        for c in conns:
            sel.unregister(c.sock)
            c.sock.close()
        conns = []
        run_for(AFTER_SECONDS)
        after = rss_kb(server.pid)
        if server.poll() is not None:
            sys.exit("dashboard_load: the server ended during the run")

        lags.sort()
        def pct(p):
            return lags[min(len(lags) - 1, int(p * len(lags)))] * 1000 if lags else float("nan")
        print("usbscan --serve, %d devices rewritten every %d ms, %d clients for %.0f s (%d read events):"
              % (devices, REWRITE_EVERY * 1000, clients, seconds, alive))
        print("  resident: %.1f MB idle, %.1f MB peak with clients (%.1f MB at the end), %.1f MB %.0f s after they left"
              % (idle / 1024, during_peak / 1024, during_last / 1024, after / 1024, AFTER_SECONDS))
        print("  lag from rewrite to event: median %.0f ms, 99th percentile %.0f ms, max %.0f ms (%d rewrites x clients)"
              % (pct(0.5), pct(0.99), pct(1.0) if lags else float("nan"), len(lags)))
    finally:
        for c in conns:
            c.sock.close()
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        err.close()
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
