#!/bin/sh
# The line view's cost under a line of stations: a mosquitto of its own on a
# free port of 127.0.0.1, the line view (`usbscan --serve ... --mqtt`) on
# another, and STATIONS stations (`usbscan --watch --mqtt`, each on a copy
# of the 40-device station, tests/usbscan/topologies/station-40.json) whose
# topology file is rewritten once a second (its first board switched to
# another product and back), so that each publishes events and a new tree
# every second. After a warm-up of 5 s, the line view's CPU time (user and
# system, /proc/PID/stat) over SECONDS and its resident size (VmRSS, and
# the peak VmHWM) are printed, with how many stations /api/stations shows
# online at the end. Everything is stopped by pid, and the work folder
# removed.
#
#   sh bench/line_view_load.sh BUILD_DIR [STATIONS [SECONDS]]   (default 50 and 30)
#
# BUILD_DIR holds tools/usbscan/usbscan (and usbscan-net beside it). Needs
# mosquitto and python3 (free ports, the page's API); with mosquitto_sub it also
# counts the trees the stations published. Linux (reads /proc).
set -eu
build=$1
stations=${2:-50}
seconds=${3:-30}
usbscan=$build/tools/usbscan/usbscan
if [ ! -x "$usbscan" ] || [ ! -x "$build/tools/usbscan/usbscan-net" ]; then
    echo "line_view_load: usbscan is not built" >&2
    exit 1
fi
for tool in mosquitto python3; do
    command -v "$tool" >/dev/null || { echo "line_view_load: $tool is missing" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
broker_port=$(free_port)
view_port=$(free_port)
printf 'persistence false\nuser %s\nlistener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 10000\n' \
    "$(id -un)" "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids="$pids $!"
w=0
until python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' \
    "$broker_port" 2>/dev/null; do
    w=$((w + 1))
    [ "$w" -gt 100 ] && { echo "line_view_load: mosquitto did not start" >&2; cat "$work/mosquitto.log" >&2; exit 1; }
    sleep 0.05
done

station=$here/tests/usbscan/topologies/station-40.json
cp "$station" "$work/a.json"
sed '0,/PID_C003"/ s/PID_C003/PID_C002/g' "$station" >"$work/b.json"
"$usbscan" --serve "127.0.0.1:$view_port" --mqtt "mqtt://127.0.0.1:$broker_port" >"$work/view.out" 2>"$work/view.err" &
view=$!
pids="$pids $view"
i=0
while [ "$i" -lt "$stations" ]; do
    cp "$work/a.json" "$work/station-$i.json"
    "$usbscan" --watch --quiet --settle 0 --mqtt "mqtt://127.0.0.1:$broker_port" --station "station-$i" \
        --topology "$work/station-$i.json" >/dev/null 2>"$work/station-$i.err" &
    pids="$pids $!"
    i=$((i + 1))
done

# Every station rewritten once a second, the line view sampled around it.
ticks=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$view/stat"; }
status() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$view/status"; }
flip=0
rewrite() {
    if [ "$flip" = 0 ]; then from=b; flip=1; else from=a; flip=0; fi
    i=0
    while [ "$i" -lt "$stations" ]; do
        cp "$work/$from.json" "$work/next.json"
        mv "$work/next.json" "$work/station-$i.json"
        i=$((i + 1))
    done
}
t=0
while [ "$t" -lt 5 ]; do rewrite; sleep 1; t=$((t + 1)); done
# What the stations published meanwhile, where mosquitto_sub is at hand.
: >"$work/events"
if command -v mosquitto_sub >/dev/null; then
    mosquitto_sub -p "$broker_port" -h 127.0.0.1 -t 'vornusb/v1/+/tree' -F '%t' -W "$seconds" >"$work/events" 2>/dev/null &
    pids="$pids $!"
fi
start_cpu=$(cpu)
start_s=$(date +%s.%N)
t=0
while [ "$t" -lt "$seconds" ]; do rewrite; sleep 1; t=$((t + 1)); done
end_cpu=$(cpu)
end_s=$(date +%s.%N)
trees=$(wc -l <"$work/events")
online=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
    "http://127.0.0.1:$view_port/api/stations" | grep -o '"state": *"online"' | wc -l)
rss=$(status VmRSS)
hwm=$(status VmHWM)
awk -v c0="$start_cpu" -v c1="$end_cpu" -v t0="$start_s" -v t1="$end_s" -v hz="$ticks" -v n="$stations" \
    -v rss="$rss" -v hwm="$hwm" -v online="$online" -v trees="$trees" 'BEGIN {
    printf "line view, %d stations publishing once a second: %.1f %% of a core over %.0f s, %.1f MB resident" \
        " (peak %.1f MB), %d stations online, %.0f trees a second on the broker\n", n,
        100 * (c1 - c0) / hz / (t1 - t0), t1 - t0, rss / 1024, hwm / 1024, online, trees / (t1 - t0)
}'
