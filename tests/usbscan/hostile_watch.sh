#!/bin/sh
# usbscan --watch as an attacker or a careless caller treats it:
#   hostile_watch.sh USBSCAN STEPS WORK PHASE
# STEPS holds the burn station's topology files (0-idle.json, 2-configured.json).
# PHASE is one of
#   fifo      a FIFO swapped in and out for the file under a running watch
#             for 2 s, and the kernel's /proc/kmsg, refused without blocking
#   pipe      one SIGTERM ends a watch whose output pipe is full, with 0
#   folders   the file reached through a link into another folder; the
#             folder renamed and recreated, then removed and recreated
#   fds       started with standard input and output closed
#   uevents   forged uevents from a root process, then a flood of them, in
#             a network namespace of the test's own (skipped without one)
#   udevd     auto beside a stand-in udevd: its monitor in the udevd's
#             network namespace, for root and another user, and the kernel's
#             socket in another one (namespaces of the test's own)
set -eu
usbscan=$1 steps=$2 work=$3 phase=$4
python=/usr/bin/python3
[ -x "$python" ] || python=python3
rm -rf "$work"
mkdir -p "$work"
out=$work/out
err=$work/err
pid=
helpers=

fail() {
    echo "FAIL ($phase): $*" >&2
    [ -f "$err" ] && { echo "--- $err"; tail -n 20 "$err"; } >&2
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    for h in $helpers; do kill -KILL "$h" 2>/dev/null || true; done
    exit 1
}

# shellcheck source-path=SCRIPTDIR source=watch_lib.sh
. "$(dirname "$0")/watch_lib.sh"
more_scans_than() { [ "$(scans)" -gt "$1" ]; }
# fresh: no output of an earlier run, whose "watching" line would be taken
# for the next one's (its redirections are made in the child, later).
fresh() { rm -f "$out" "$err"; }

# stop_with SIGNAL: the watch ends on it within 10 s, with 0.
stop_with() {
    kill "-$1" "$pid"
    until_true gone || fail "SIG$1 did not end the watch"
    status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" = 0 ] || fail "SIG$1 gave exit $status, not 0"
}

case $phase in
fifo)
    file=$work/station.json
    put 0-idle "$file"
    mkfifo "$work/fifo"
    fresh
    "$usbscan" --watch --quiet --log --settle 1 --topology "$file" >"$out" 2>"$err" &
    pid=$!
    until_true watching || fail "no 'watching' line"
    # The FIFO and the file trade places as fast as they can for 2 s, an
    # even number of times: every trade is an event, and the watch reads the
    # file again every few milliseconds, so some of its reads find the file
    # where it looked and the FIFO where it opens.
    "$python" - "$file" "$work/fifo" <<'EOF'
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = (os.fsencode(p) for p in sys.argv[1:3])
end = time.monotonic() + 2
while time.monotonic() < end:
    for _ in range(2):
        if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
            sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
EOF
    # Not caught in an open() of the FIFO: a rewrite still gives its change.
    sleep 0.3
    before=$(lines "$out")
    put 2-configured "$file"
    until_true more_lines_than "$before" || fail "no change line after the swaps: the watch hangs"
    stop_with TERM
    # /proc/kmsg says it is a regular file; reading it would block, and take
    # the kernel's messages from the system's log reader.
    status=0
    timeout 10 "$usbscan" --topology /proc/kmsg >"$out" 2>"$err" || status=$?
    [ "$status" = 3 ] || fail "--topology /proc/kmsg exited with $status, not 3"
    ;;
pipe)
    # A station of 1000 boards: every change is some 100 kB of lines, more
    # than a pipe holds.
    file=$work/station.json
    "$python" - "$file" <<'EOF'
import json, sys
ports = lambda burn: [{"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100"]}} if burn else None
                      for _ in range(250)]
def station(burn):
    return {"hostControllers": [{"description": "C%d" % c, "rootHub": {"name": "RH%d" % c, "ports": ports(burn)}}
                                for c in range(4)]}
for name, burn in (("idle", False), ("full", True)):
    with open(sys.argv[1] + "." + name, "w") as f:
        json.dump(station(burn), f)
EOF
    cp "$file.idle" "$file"
    mkfifo "$work/pipe"
    # Held open for reading, never read.
    # shellcheck disable=SC2217 # the redirection is the point: a reader that never reads
    sleep 600 <"$work/pipe" &
    helpers=$!
    fresh
    "$usbscan" --watch --quiet --log --settle 20 --topology "$file" >"$work/pipe" 2>"$err" &
    pid=$!
    until_true watching || fail "no 'watching' line"
    cp "$file.full" "$file.new"
    mv "$file.new" "$file"
    until_true more_scans_than 1 || fail "no rescan"
    sleep 0.5
    kill -0 "$pid" 2>/dev/null || fail "the watch ended before the signal"
    stop_with TERM
    kill "$helpers" 2>/dev/null || true
    wait "$helpers" 2>/dev/null || true
    helpers=
    ;;
folders)
    # Through a link into another folder: the file is replaced there.
    mkdir "$work/links" "$work/files"
    put 0-idle "$work/files/station.json"
    ln -s ../files/station.json "$work/links/station.json"
    fresh
    "$usbscan" --watch --quiet --log --settle 20 --topology "$work/links/station.json" >"$out" 2>"$err" &
    pid=$!
    until_true watching || fail "no 'watching' line"
    put 2-configured "$work/files/station.json"
    until_true more_lines_than 0 || fail "no change line for the file behind the link"
    stop_with TERM
    # The folder renamed and a new one made, then removed and made again.
    folder=$work/station
    mkdir "$folder"
    put 0-idle "$folder/station.json"
    fresh
    "$usbscan" --watch --quiet --log --settle 20 --interval 50 --topology "$folder/station.json" >"$out" 2>"$err" &
    pid=$!
    until_true watching || fail "no 'watching' line"
    mv "$folder" "$folder.old"
    mkdir "$folder"
    put 2-configured "$folder/station.json"
    until_true more_lines_than 0 || fail "no change line in the recreated folder"
    before=$(lines "$out")
    rm -rf "$folder"
    sleep 0.2
    mkdir "$folder"
    put 0-idle "$folder/station.json"
    until_true more_lines_than "$before" || fail "no change line in the folder made again after its removal"
    before=$(lines "$out")
    put 2-configured "$folder/station.json"
    until_true more_lines_than "$before" || fail "no change line for a rewrite in the folder made again"
    stop_with TERM
    ;;
fds)
    file=$work/station.json
    put 0-idle "$file"
    fresh
    "$usbscan" --watch --quiet --log --settle 20 --topology "$file" 0<&- 1>&- 2>"$err" &
    pid=$!
    until_true watching || fail "no 'watching' line"
    for fd in 0 1; do
        target=$(readlink "/proc/$pid/fd/$fd" || true)
        [ "$target" = /dev/null ] || fail "descriptor $fd is $target, not /dev/null"
    done
    put 2-configured "$file"
    until_true more_scans_than 1 || fail "no rescan"
    stop_with TERM
    ;;
uevents)
    if [ "${VORN_IN_NETNS:-}" != 1 ]; then
        if ! unshare -n true 2>/dev/null; then
            echo "skipped: no network namespace of our own can be made here (unshare -n needs CAP_SYS_ADMIN)"
            exit 77
        fi
        VORN_IN_NETNS=1 exec unshare -n sh "$0" "$@"
    fi
    # send.py COUNT|flood SECONDS: uevents as a root process sends them, in
    # the kernel's form and in libudev's.
    cat >"$work/send.py" <<'EOF'
import socket, sys, time
s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15)  # NETLINK_KOBJECT_UEVENT
s.bind((0, 0))
kernel = b"add@/devices/pci0000:00/usb1/1-1\0ACTION=add\0DEVPATH=/devices/pci0000:00/usb1/1-1\0SUBSYSTEM=usb\0SEQNUM=1\0"
framed = b"libudev\0" + bytes(32) + b"ACTION=add\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"
if sys.argv[1] == "flood":
    end = time.time() + float(sys.argv[2])
    while time.time() < end:
        for message in (kernel, framed):
            try:
                s.sendto(message, (0, 1))
            except OSError:
                pass
else:
    for _ in range(int(sys.argv[1])):
        for message in (kernel, framed):
            s.sendto(message, (0, 1))
        time.sleep(0.01)
EOF
    fresh
    "$usbscan" --watch --quiet --log --settle 20 --events=kernel >"$out" 2>"$err" &
    pid=$!
    until_true watching || fail "no 'watching' line"
    "$python" "$work/send.py" 5
    sleep 0.5
    [ "$(scans)" = 1 ] || fail "forged uevents caused $(($(scans) - 1)) rescans"
    # Four senders flood the socket: the watch still ends on one SIGTERM.
    for _ in 1 2 3 4; do
        "$python" "$work/send.py" flood 8 &
        helpers="$helpers $!"
    done
    sleep 1
    stop_with TERM
    # And a time limit still ends one.
    status=0
    fresh
    "$usbscan" --watch --quiet --events=kernel --timeout 1 >"$out" 2>"$err" &
    pid=$!
    n=0
    while kill -0 "$pid" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" -gt 60 ] && fail "--timeout 1 ran past 3 s under the flood"
        sleep 0.05
    done
    wait "$pid" || status=$?
    pid=
    [ "$status" = 0 ] || fail "--timeout 1 under the flood exited with $status"
    for h in $helpers; do kill "$h" 2>/dev/null || true; done
    for h in $helpers; do wait "$h" 2>/dev/null || true; done
    helpers=
    ;;
udevd)
    if [ "${VORN_IN_NS:-}" != 1 ]; then
        if ! unshare -m -n true 2>/dev/null; then
            echo "skipped: no mount and network namespaces of our own can be made here (unshare needs CAP_SYS_ADMIN)"
            exit 77
        fi
        # Mounts made from here on are this test's alone.
        VORN_IN_NS=1 exec unshare -m --propagation private sh "$0" "$@"
    fi
    if "$usbscan" --watch --quiet --events=udev --timeout 0.1 2>&1 >/dev/null | grep -q 'built without libudev\|libudev.so.1 cannot be loaded'; then
        echo "skipped: this usbscan was built without libudev"
        exit 77
    fi
    # A /run of our own, where a stand-in udevd listens on the control
    # socket as udevd does (root's alone to connect to).
    mount -t tmpfs -o mode=0755 vorn-run /run || fail "cannot mount a /run of our own"
    mkdir /run/udev
    "$python" -c '
import os, signal, socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind("/run/udev/control")
os.chmod("/run/udev/control", 0o600)
s.listen(1)
signal.pause()' &
    helpers=$!
    until_true test -S /run/udev/control || fail "the stand-in udevd did not start"
    auto_takes() {
        fresh
        "$@" --watch --quiet --log --timeout 0.1 >"$out" 2>"$err" || fail "the auto watch failed"
        # shellcheck disable=SC2154 # want comes with each call: want=... auto_takes
        grep "^usbscan: watching" "$err" | grep -q "$want" || fail "auto took $(grep '^usbscan: watching' "$err"), not $want"
    }
    want="udev's USB device events" auto_takes "$usbscan"
    # A user who may not connect to the socket is told the same.
    want="udev's USB device events" auto_takes setpriv --reuid=65534 --regid=65534 --clear-groups "$usbscan"
    # In a network namespace of its own, as in a container that sees the
    # host's /run/udev, udevd's monitor would stay silent.
    want="the kernel's USB device events" auto_takes unshare -n "$usbscan"
    want="the kernel's USB device events" auto_takes unshare -n setpriv --reuid=65534 --regid=65534 --clear-groups "$usbscan"
    kill "$helpers" 2>/dev/null || true
    wait "$helpers" 2>/dev/null || true
    helpers=
    ;;
*)
    fail "unknown phase"
    ;;
esac
echo "ok: $phase"
