#!/bin/sh
# usbscan --record: the scan of a machine, recorded, replays with --topology
# to the same tree and log lines. With an emulated machine (umockdev file),
# the scan of it must also print what the topology file describing the same
# machine prints, as a Windows machine of that topology would.
#
#   usbscan_record.sh USBSCAN WORK_DIR MACHINE.umockdev TOPOLOGY.json
#   usbscan_record.sh USBSCAN WORK_DIR - TOPOLOGY.json   (records the file's scan)
set -eu
usbscan=$1
work=$2
machine=$3
topology=$4
mkdir -p "$work"

scan() {
    if [ "$machine" = - ]; then
        "$usbscan" --topology "$topology" "$@"
    else
        umockdev-run --device "$machine" -- "$usbscan" "$@"
    fi
}

same() {
    if ! diff -u "$1" "$2"; then
        echo "usbscan_record: $1 and $2 differ" >&2
        exit 1
    fi
}

scan --log --color=never --record "$work/recorded.json" >"$work/live.out" 2>"$work/live.err"
"$usbscan" --log --color=never --topology "$work/recorded.json" >"$work/replay.out" 2>"$work/replay.err"
same "$work/live.out" "$work/replay.out"
same "$work/live.err" "$work/replay.err"

scan --json >"$work/live.json"
"$usbscan" --json --topology "$work/recorded.json" >"$work/replay.json"
same "$work/live.json" "$work/replay.json"
if [ "$machine" != - ]; then
    "$usbscan" --json --topology "$topology" >"$work/windows.json"
    same "$work/windows.json" "$work/live.json"
fi
echo "usbscan_record: $(grep -c . "$work/live.err") log lines, replayed alike"
