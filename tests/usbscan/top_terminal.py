#!/usr/bin/env python3
"""usbscan --watch --top as a person at a terminal sees it, in a tmux of
its own (its socket in WORK_DIR, ended at the end): at 80x24 the station
in place with its counts at the bottom, a board that moves shown in the
tree and as the last changes, the screen redrawn at the new size after a
resize; each screen captured and compared with its golden (the clock
written HH:MM:SS). In a pipe, --top gives the lines of --watch.

    top_terminal.py USBSCAN STATION.json GOLDEN_DIR WORK_DIR
VORN_UPDATE_GOLDENS=1 rewrites the goldens.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terminal_station  # noqa: E402

usbscan, station, golden_dir, work = sys.argv[1:5]
if not shutil.which("tmux"):
    print("tmux not installed")
    sys.exit(77)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
path = os.path.join(work, "station.json")
socket = os.path.join(work, "tmux.socket")
update = os.environ.get("VORN_UPDATE_GOLDENS") == "1"
machine = terminal_station.load(station)


def write(doc):
    terminal_station.put(path, doc)


def tmux(*args):
    return subprocess.run(["tmux", "-S", socket, "-f", os.devnull] + list(args), check=True,
                          capture_output=True, text=True).stdout


def screen():
    return re.sub(r"(?<![\d:])\d\d:\d\d:\d\d(?![\d:.])", "HH:MM:SS", tmux("capture-pane", "-p"))


def until(what, condition, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what + ":\n" + screen())


failures = []


def compare(name, text, width, height):
    lines = text.rstrip("\n").split("\n")
    if len(lines) > height or any(len(line) > width for line in lines):
        failures.append("%s: does not fit %dx%d" % (name, width, height))
    if not lines[0].startswith("usbscan --watch  "):
        failures.append("%s: the heading is not on the first line: %r" % (name, lines[0]))
    golden = os.path.join(golden_dir, name + ".out")
    if update:
        with open(golden, "w", encoding="utf-8") as f:
            f.write(text)
        return
    with open(golden, encoding="utf-8") as f:
        expected = f.read()
    if text != expected:
        failures.append("%s differs from %s:\n%s" % (name, golden, text))


write(machine)
command = "exec env LC_ALL=C.UTF-8 TERM=xterm '%s' --watch --top --topology '%s' --events=poll --interval 50 " \
          "--settle 0" % (usbscan, path)
tmux("new-session", "-d", "-x", "80", "-y", "24", command)
pid = int(tmux("display", "-p", "#{pane_pid}").strip())
try:
    first = until("the first screen", lambda: "16 hubs: 10 burning" in screen() and screen())
    compare("top-80x24", first, 80, 24)
    terminal_station.move_board(machine)
    write(machine)
    moved = until("the move on screen", lambda: "arrived" in screen() and screen())
    compare("top-80x24-moved", moved, 80, 24)
    tmux("resize-window", "-x", "100", "-y", "14")
    # tmux keeps the bottom of what was there; the redraw puts the heading
    # back on top, laid out for 100 columns.
    resized = until("the screen at 100x14", lambda: screen().startswith("usbscan --watch  ")
                    and "0000:00:10.0)  root hub 1" in screen() and screen())
    compare("top-100x14", resized, 100, 14)
    os.kill(pid, signal.SIGTERM)
    until("usbscan to end", lambda: not os.path.exists("/proc/%d" % pid) or
          open("/proc/%d/stat" % pid).read().split()[2] == "Z")
finally:
    try:
        os.kill(pid, signal.SIGKILL)
    except (OSError, NameError):
        pass
    subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)

# A pipe gets the lines of --watch: the tree once, nothing drawn in place.
piped = subprocess.run([usbscan, "--watch", "--top", "--timeout", "0.2", "--topology", path],
                       capture_output=True, text=True)
if piped.returncode != 0 or "\x1b" in piped.stdout or "16 hubs: 10 burning" not in piped.stdout:
    failures.append("in a pipe: exit %d, %r" % (piped.returncode, piped.stdout[:300]))
if failures:
    print("FAIL: " + "\n".join(failures))
    sys.exit(1)
print("top_terminal: " + ("goldens written" if update else "3 screens as their goldens"))
