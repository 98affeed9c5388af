#!/bin/sh
# Instructions per change of `usbscan --watch --json` on the 40-device
# station (tests/usbscan/topologies/station-40.json), counted by callgrind:
# one watch that sees no change and one that sees CHANGES, both after the
# first scan's line (the station's
# first board switched to another product and back, each switch awaited in
# the watch's output), both stopped by Ctrl-C (SIGINT, by pid); the
# difference over CHANGES is the cost of one change: the rescan, the diff
# and the line written.
#
#   sh bench/watch_cost.sh USBSCAN [CHANGES]     (default 20; needs valgrind)
set -eu
usbscan=$1
changes=${2:-20}
command -v valgrind >/dev/null || { echo "watch_cost: valgrind is missing" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/watch_steps.sh
. "$here/bench/watch_steps.sh"
work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
station=$here/tests/usbscan/topologies/station-40.json
cp "$station" "$work/a.json"
# The first board (5A17:C003) becomes a 5A17:C002: its port changes.
sed '0,/PID_C003"/ s/PID_C003/PID_C002/g' "$station" >"$work/b.json"
cmp -s "$work/a.json" "$work/b.json" && { echo "watch_cost: the station has no board to switch" >&2; exit 1; }

lines() { wc -l <"$work/out"; }

# Runs one watch through CHANGES switches; prints its instructions.
count() {
    n=$1
    cp "$work/a.json" "$work/station.json"
    : >"$work/out"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$n" "$usbscan" --watch --json \
        --settle 0 --topology "$work/station.json" >"$work/out" 2>"$work/err.$n" &
    pid=$!
    # The first scan's line: the watch is set up then.
    w=0
    while [ "$(lines)" -lt 1 ]; do
        w=$((w + 1))
        [ "$w" -gt 6000 ] && { echo "watch_cost: no first scan" >&2; exit 1; }
        sleep 0.01
    done
    i=0
    while [ "$i" -lt "$n" ]; do
        if [ $((i % 2)) = 0 ]; then step=b; else step=a; fi
        switch_and_await "$work/$step.json" "$work/station.json" "$work/out" "$(lines)" "switch $i"
        i=$((i + 1))
    done
    kill -INT "$pid"
    wait "$pid" || true
    pid=
    sed -n 's/^summary: *//p' "$work/callgrind.$n"
}

idle=$(count 0)
busy=$(count "$changes")
awk -v i="$idle" -v b="$busy" -v n="$changes" 'BEGIN {
    printf "usbscan --watch --json, station-40: %.0f instructions idle, %.0f with %d changes: %.0f per change\n",
        i, b, n, (b - i) / n
}'
