"""The dashboard's CPU under clients that send a request head a line at a time.

    /usr/bin/python3 bench/dashboard_head_flood.py USBSCAN TOPOLOGY [CLIENTS [LINES]]

Starts `USBSCAN --topology TOPOLOGY --serve 127.0.0.1:0` (usbscan-net where the
build has the split), then CLIENTS connections (default 50) each send a
request line and LINES header lines of five bytes (default 3,200: within the
16 KiB head limit), one send each, never the empty line that ends the head.
Prints the server's CPU time (user and system, from /proc) over the flood,
then stops the server by pid. Two programs side by side: run it once for each.
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flood(port, lines):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            s.sendall(b"GET / HTTP/1.1\r\n")
            for i in range(lines):
                s.sendall(b"a:b\r\n")
                if i % 64 == 0:
                    time.sleep(0.001)
        except OSError:
            pass  # the server refused the head: what it cost is what counts


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    usbscan, topology = argv[1], os.path.abspath(argv[2])
    clients = int(argv[3]) if len(argv) > 3 else 50
    lines = int(argv[4]) if len(argv) > 4 else 3200
    server = subprocess.Popen([usbscan, "--topology", topology, "--serve", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        started = time.time()
        while port is None and time.time() - started < 10:
            line = server.stdout.readline()
            if not line:
                break
            found = re.search(r"127\.0\.0\.1:(\d+)", line)
            if found:
                port = int(found.group(1))
        if port is None:
            print("the server said no address", file=sys.stderr)
            return 1
        before = cpu_seconds(server.pid)
        started = time.time()
        threads = [threading.Thread(target=flood, args=(port, lines)) for _ in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        time.sleep(0.5)
        print("%d clients, %d header lines each: server CPU %.2f s over %.1f s"
              % (clients, lines, cpu_seconds(server.pid) - before, time.time() - started))
        return 0
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
