#!/bin/sh
# Builds usbscan natively and runs it; arguments go to usbscan, so
#   sh scripts/usbscan.sh --topology examples/two-controllers.json
# scans a described topology instead of this machine.
set -eu
here=$(pwd)
cd "$(dirname "$0")/.."
. scripts/lib.sh
vorn_apt cmake ninja-build g++ nlohmann-json3-dev pkg-config libudev-dev libmosquitto-dev libsqlite3-dev
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF \
    -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
cmake --build build/release -j "$VORN_JOBS" --target usbscan >/dev/null
bin=$(pwd)/build/release/tools/usbscan/usbscan
cd "$here"
exec "$bin" "$@"
