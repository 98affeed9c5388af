#!/bin/sh
# What a user sees of a live scan, compared byte for byte between two
# usbscan programs: on the emulated stations of the bench and on the test
# suite's emulated machine, each program's recording (--record), tree, log
# and --json document. A change of the sysfs platform that is meant to
# change nothing a user sees must pass this.
#
#   sh bench/sysfs-identity.sh BUILD_DIR OLD_USBSCAN NEW_USBSCAN [WORK_DIR]
#
# BUILD_DIR holds the bench's station generator (bench/sysfs-rig.sh);
# VORN_BENCH_RIGS names the stations as DEVICES:BUSES (default
# "40:4 128:4 500:4 1016:9"). Exit 0 when every output is the same.
set -eu
if [ $# -lt 3 ]; then
    echo "usage: sh bench/sysfs-identity.sh BUILD_DIR OLD_USBSCAN NEW_USBSCAN [WORK_DIR]" >&2
    exit 2
fi
build=$1 old=$2 new=$3 work=${4:-$1/bench/identity}
here=$(cd "$(dirname "$0")/.." && pwd)
rigs=${VORN_BENCH_RIGS:-40:4 128:4 500:4 1016:9}
mkdir -p "$work"
work=$(cd "$work" && pwd)

failed=0
compare() {
    for file in record.json tree.txt log.txt scan.json; do
        if ! cmp -s "$1/old/$file" "$1/new/$file"; then
            echo "sysfs-identity: $2: $file differs" >&2
            diff -u "$1/old/$file" "$1/new/$file" | head -n 20 >&2
            failed=1
        fi
    done
}

for rig in $rigs; do
    devices=${rig%%:*} buses=${rig#*:}
    dir=$work/rig-$devices
    mkdir -p "$dir/old" "$dir/new"
    sh "$here/bench/sysfs-rig.sh" "$build" "$devices" "$buses" "$dir" -- sh -c '
        set -eu
        "$1" --log --color=never --record "$3/old/record.json" >"$3/old/tree.txt" 2>"$3/old/log.txt"
        "$1" --json >"$3/old/scan.json"
        "$2" --log --color=never --record "$3/new/record.json" >"$3/new/tree.txt" 2>"$3/new/log.txt"
        "$2" --json >"$3/new/scan.json"
    ' sh "$old" "$new" "$dir"
    compare "$dir" "$devices devices"
done

fixture=$here/tests/fixtures/sysfs/two-controllers.umockdev
dir=$work/fixture
mkdir -p "$dir/old" "$dir/new"
# shellcheck disable=SC2016 # the inner shell expands its own arguments
umockdev-run --device "$fixture" -- sh -c '
    set -eu
    for side in old new; do
        if [ $side = old ]; then usbscan=$1; else usbscan=$2; fi
        "$usbscan" --log --color=never --record "$3/$side/record.json" >"$3/$side/tree.txt" 2>"$3/$side/log.txt"
        "$usbscan" --json >"$3/$side/scan.json"
    done
' sh "$old" "$new" "$dir"
compare "$dir" "two-controllers fixture"

[ "$failed" = 0 ] && echo "sysfs-identity: the same on $rigs and the fixture"
exit "$failed"
