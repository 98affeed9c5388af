#!/bin/sh
# Instructions of a watch per change, under callgrind: the 40-device
# station's topology file switched COUNT times between itself and the same
# station with one board's serial changed (one burn-changed change a
# switch), each rescan awaited in the library's log (--log); the same run
# with no switch is the cost of the start and the first scan, which is
# taken off. The rescan itself (reading the topology file, the scan) is in
# the figure: it is what a change costs.
#
#   sh bench/watch_instructions.sh USBSCAN [COUNT] [OPTION...]
# OPTION...: how the watch runs, --watch --json by default (--serve
# 127.0.0.1:0 for the dashboard, with usbscan-net). Needs valgrind.
set -eu
usbscan=$1
count=${2:-20}
if [ $# -gt 2 ]; then shift 2; else set -- --watch --json; fi
here=$(cd "$(dirname "$0")/.." && pwd)
station=$here/tests/usbscan/topologies/station-40.json
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT INT TERM

sed 's/"serial": "VB010007"/"serial": "VB010007-B"/' "$station" >"$work/other.json"
cmp -s "$station" "$work/other.json" && { echo "watch_instructions: no serial to change" >&2; exit 1; }

scans() { grep -c '^\[I\] Scan usb device' "$work/err" 2>/dev/null || true; }

# instructions N OPTION...: the callgrind total of a watch over N switches.
instructions() {
    switches=$1
    shift
    cp "$station" "$work/station.json"
    rm -f "$work/out" "$work/err" "$work/callgrind.out"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$usbscan" "$@" --log --settle 0 \
        --topology "$work/station.json" >"$work/out" 2>"$work/err" &
    pid=$!
    n=0
    until grep -q '^usbscan: watching' "$work/err" 2>/dev/null; do
        n=$((n + 1)); [ "$n" -gt 600 ] && { echo "watch_instructions: the watch did not start" >&2; exit 1; }
        sleep 0.05
    done
    i=0
    while [ "$i" -lt "$switches" ]; do
        before=$(scans)
        if [ $((i % 2)) = 0 ]; then cp "$work/other.json" "$work/next.json"; else cp "$station" "$work/next.json"; fi
        mv "$work/next.json" "$work/station.json"
        n=0
        while [ "$(scans)" -le "$before" ]; do
            n=$((n + 1)); [ "$n" -gt 600 ] && { echo "watch_instructions: no rescan after switch $i" >&2; exit 1; }
            sleep 0.05
        done
        i=$((i + 1))
    done
    # SIGTERM: a background job of a script may start with SIGINT ignored,
    # and one that comes before the watch's handler is lost.
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
    sed -n 's/^summary: //p' "$work/callgrind.out"
}

# Not in a command substitution: its subshell would not stop the watch
# the trap stops.
instructions 0 "$@" >"$work/idle"
instructions "$count" "$@" >"$work/busy"
idle=$(cat "$work/idle")
busy=$(cat "$work/busy")
echo "usbscan $*, station-40: $(( (busy - idle) / count )) instructions per change" \
    "($busy over $count changes, $idle for the start and the first scan)"
