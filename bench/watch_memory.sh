#!/bin/sh
# Resident size of a long usbscan --watch: the topology file is switched
# between a burn station with two boards and the same station with none,
# EVENTS times, each switch awaited in the watch's output. Prints the
# resident size after the first 200 switches and after the last one; a watch
# that keeps what it no longer needs grows between the two.
#
#   sh bench/watch_memory.sh build/release/tools/usbscan/usbscan [EVENTS]
# Linux (reads /proc).
set -eu
usbscan=$1
events=${2:-3000}
steps=$(dirname "$0")/../tests/usbscan/topologies/watch
# shellcheck source=bench/watch_steps.sh
. "$(dirname "$0")/watch_steps.sh"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM

cp "$steps/0-idle.json" "$work/station.json"
"$usbscan" --watch --quiet --settle 0 --topology "$work/station.json" >"$work/out" 2>"$work/err" &
pid=$!
sleep 0.3

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
lines() { wc -l <"$work/out"; }

i=0
while [ "$i" -lt "$events" ]; do
    if [ $((i % 2)) = 0 ]; then step=5-hub-back; else step=0-idle; fi
    switch_and_await "$steps/$step.json" "$work/station.json" "$work/out" "$(lines)" "switch $i"
    i=$((i + 1))
    [ "$i" = 200 ] && early=$(rss)
done
late=$(rss)
echo "usbscan --watch: ${early} kB resident after 200 switches, ${late} kB after ${events} ($(lines) change lines)"
