#!/usr/bin/env python3
"""usbscan --watch as a person at an 80-column terminal sees it: a board
moved from one port to another gives two short lines, each within 80
columns, in the tree's words, both with the board's serial and the count
of boards in burning mode once the rescan is done.

    watch_terminal.py USBSCAN STATION.json WORK_DIR
"""
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import fcntl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terminal_station  # noqa: E402

usbscan, station, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
path = os.path.join(work, "station.json")
machine = terminal_station.load(station)


def write(doc):
    terminal_station.put(path, doc)


write(machine)
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
env = dict(os.environ, TERM="xterm", LC_ALL="C.UTF-8")
env.pop("COLUMNS", None)
env.pop("NO_COLOR", None)
proc = subprocess.Popen([usbscan, "--watch", "--topology", path, "--events=poll", "--interval", "50",
                         "--settle", "0"], stdin=slave, stdout=slave, stderr=slave, env=env,
                        close_fds=True)
os.close(slave)
seen = b""


def read_until(pattern, seconds=10):
    global seen
    end = time.time() + seconds
    while not re.search(pattern, seen):
        left = end - time.time()
        if left <= 0:
            return False
        ready, _, _ = select.select([master], [], [], left)
        if ready:
            try:
                seen += os.read(master, 65536)
            except OSError:
                return False
    return True


def fail(message):
    print("FAIL: " + message)
    print(seen.decode("utf-8", "replace"))
    proc.kill()
    sys.exit(1)


try:
    if not read_until(rb"16 hubs: 10 burning"):
        fail("the first tree did not come")
    terminal_station.move_board(machine)
    write(machine)
    if not read_until(rb"arrived[^\n]*\n", 10):
        fail("no change lines")
finally:
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(10)
    os.close(master)

text = seen.decode("utf-8")
plain = re.sub(r"\x1b\[[0-9;]*m", "", text).replace("\r", "")
if "\x1b[" not in text:
    fail("a terminal gets colour")
for line in plain.split("\n"):
    if len(line) > 80:
        fail("wider than 80 columns: " + line)
changes = [line for line in plain.split("10 burning, 14 other devices, 80 empty ports.", 1)[1].split("\n") if line]
if len(changes) != 2:
    fail("expected two change lines, got %r" % changes)
left, arrived = changes
checks = [
    (r"^\d\d:\d\d:\d\d  left     1-1\.1\.1 port 3  BURNING  .*VB010007  \(10 burning\)$", left),
    (r"^\d\d:\d\d:\d\d  arrived  1-1\.1\.1 port 7  BURNING  .*VB010007  \(10 burning\)$", arrived),
]
for pattern, line in checks:
    if not re.match(pattern, line):
        fail("%r does not match %r" % (line, pattern))
if code != 0:
    fail("exit code %d after SIGTERM" % code)
print("watch_terminal: " + " | ".join(changes))
