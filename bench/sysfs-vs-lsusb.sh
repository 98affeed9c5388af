#!/bin/sh
# The live sysfs scan of an emulated machine against `lsusb -t` on the same
# machine, one run of each under one umockdev-run: REPEAT scans by one
# process (in-process time) and REPEAT processes of each kind (wall time,
# process start included, as a user sees it).
#
#   sh bench/sysfs-vs-lsusb.sh BUILD_DIR [CONTROLLERS ADDRESSES REPEAT]
# BUILD_DIR: a build with -DVORN_BUILD_BENCH=ON. Needs umockdev and usbutils.
set -eu
build=$1
controllers=${2:-8}
addresses=${3:-127}
repeat=${4:-20}
machine=$build/bench/machine-$controllers-$addresses.umockdev
"$build/bench/make_sysfs_tree" "$controllers" "$addresses" >"$machine"
umockdev-run --device "$machine" -- sh -c '
    scan=$1; repeat=$2
    ms() { echo $(( $(date +%s%N) / 1000000 )); }
    "$scan" "$repeat"
    printf "the same folder read directly, past umockdev: "
    "$scan" "$repeat" "$UMOCKDEV_DIR/sys"
    echo "lsusb -t lines $(lsusb -t | wc -l)"
    start=$(ms); i=0
    while [ $i -lt "$repeat" ]; do "$scan" 1 >/dev/null; i=$((i + 1)); done
    scan_ms=$(( $(ms) - start ))
    start=$(ms); i=0
    while [ $i -lt "$repeat" ]; do lsusb -t >/dev/null; i=$((i + 1)); done
    lsusb_ms=$(( $(ms) - start ))
    echo "processes: $repeat scans ${scan_ms} ms, $repeat lsusb -t ${lsusb_ms} ms"
    awk -v a="$scan_ms" -v b="$lsusb_ms" "BEGIN { if (b > 0) printf \"ratio scan / lsusb -t: %.2f\n\", a / b }"
' sh "$build/bench/sysfs_scan" "$repeat"
