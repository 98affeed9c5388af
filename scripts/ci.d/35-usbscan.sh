#!/bin/sh
# usbscan as a user starts it: scripts/usbscan.sh builds the release program
# and runs it. Its answer for the burning station must be the golden one,
# and a scan of this machine, whatever it has, must end cleanly.
set -eu
. scripts/lib.sh
vorn_apt cmake ninja-build g++ nlohmann-json3-dev pkg-config libudev-dev libmosquitto-dev libsqlite3-dev

out=$(mktemp)
trap 'rm -f "$out"' EXIT INT TERM

VORN_WERROR=ON sh scripts/usbscan.sh --burn-only --topology examples/burn-station.json >"$out"
cmp "$out" tests/usbscan/golden/burn-only.out

VORN_WERROR=ON sh scripts/usbscan.sh --version
status=0
VORN_WERROR=ON sh scripts/usbscan.sh >"$out" 2>&1 || status=$?
sed 's/^/    /' "$out"
if [ "$status" != 0 ]; then
    echo "usbscan on this machine exited with $status" >&2
    exit 1
fi
