#!/bin/sh
# Builds an emulated burning station (bench/make_sysfs_tree.cpp says what it
# holds) in DIR and runs COMMAND in it under one umockdev-run, so /sys is
# the station's. DIR is emptied of earlier stations first.
#
#   sh bench/sysfs-rig.sh BUILD_DIR DEVICES BUSES DIR [-- COMMAND [ARG...]]
#
# Without COMMAND it only builds the station. Example, a recording of the
# largest station:
#   sh bench/sysfs-rig.sh build/bench 1016 9 build/bench/rig-1016 -- \
#       build/bench/tools/usbscan/usbscan --record build/bench/rig-1016.json
set -eu
if [ $# -lt 4 ]; then
    echo "usage: sh bench/sysfs-rig.sh BUILD_DIR DEVICES BUSES DIR [-- COMMAND [ARG...]]" >&2
    exit 2
fi
build=$1 devices=$2 buses=$3 dir=$4
shift 4
[ $# -gt 0 ] && [ "$1" = -- ] && shift
mkdir -p "$dir"
rm -f "$dir"/*.umockdev
"$build/bench/make_sysfs_tree" "$devices" "$buses" "$dir" >"$dir/summary"
[ $# -eq 0 ] && exit 0
# umockdev-run --device FILE... -- COMMAND: the files in their order, a
# device's parent before it.
commands=$#
for file in "$dir"/*.umockdev; do set -- "$@" --device "$file"; done
set -- "$@" --
i=0
while [ $i -lt "$commands" ]; do
    arg=$1
    shift
    set -- "$@" "$arg"
    i=$((i + 1))
done
exec umockdev-run "$@"
