#!/bin/sh
# usbscan with less memory than a topology file takes to read: its own
# message and exit 5, never an abort; the same limit scans a station.
# usage: usbscan_out_of_memory.sh USBSCAN WORK_DIR EXAMPLES_DIR
# ulimit -v is not POSIX, but every sh that runs this (dash, bash, busybox)
# has it.
# shellcheck disable=SC3045
set -u
usbscan=$1 work=$2 examples=$3
mkdir -p "$work"
file=$work/many-values.json
# 900000 values in 2 MB: about 90 MB to read.
{
    printf '{"hostControllers": [], "comment": ['
    yes '0,' | head -n 900000 | tr -d '\n'
    printf '0]}'
} >"$file"
limit=30000  # KiB of address space: a station takes under 10,000, this file about 50,000

(ulimit -v $limit && exec "$usbscan" --topology "$file") >"$work/out" 2>"$work/err"
code=$?
if [ $code -ne 5 ] || [ "$(cat "$work/err")" != "usbscan: out of memory during the scan" ]; then
    echo "expected exit 5 and the out-of-memory message, got exit $code:"
    cat "$work/err"
    exit 1
fi
(ulimit -v $limit && exec "$usbscan" --burn-only --topology "$examples/burn-station.json") >"$work/out" 2>"$work/err"
code=$?
if [ $code -ne 0 ]; then
    echo "the limit is too tight for a station: exit $code"
    cat "$work/err"
    exit 1
fi
