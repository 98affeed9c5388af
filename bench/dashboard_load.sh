#!/bin/sh
# The dashboard under load: `usbscan --serve` of its own on a free port of
# 127.0.0.1 over a station of DEVICES devices whose topology file is
# rewritten every 100 ms, and CLIENTS event-stream readers for SECONDS.
# Prints the server's resident size idle, with the clients and after they
# left, and the lag from a rewrite to the first event that carries it
# (bench/dashboard_load.py does the work). Anything after the numbers goes
# to usbscan (e.g. --settle 0). The server is stopped by pid, the work
# folder removed.
#
#   sh bench/dashboard_load.sh BUILD_DIR [CLIENTS [SECONDS [DEVICES]]] [-- USBSCAN_OPTIONS]
#   (default 200 clients, 10 s, 500 devices)
#
# Needs python3. Linux (reads /proc).
set -eu
build=$1
shift
clients=200 seconds=10 devices=500
for name in clients seconds devices; do
    if [ $# = 0 ] || [ "$1" = -- ]; then break; fi
    eval "$name=\$1"
    shift
done
[ $# -gt 0 ] && [ "$1" = -- ] && shift
usbscan=$build/tools/usbscan/usbscan
if [ ! -x "$usbscan" ]; then
    echo "dashboard_load: $usbscan is not built" >&2
    exit 1
fi
command -v python3 >/dev/null || { echo "dashboard_load: python3 is missing" >&2; exit 1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exec python3 "$(dirname "$0")/dashboard_load.py" "$usbscan" "$devices" "$clients" "$seconds" "$@"
