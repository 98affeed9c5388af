#!/bin/sh
# usbscan --serve, the station's dashboard: its server over HTTP, and its
# page in Debian's Chromium through puppeteer-core (npm installs it into
# the build folder). Reuses the 10-native build when it is there.
set -eu
. scripts/lib.sh
vorn_apt $VORN_NATIVE_PACKAGES chromium
# Debian's node and npm, unless the machine has a node of its own (one that
# brings its own npm conflicts with Debian's npm package).
command -v node >/dev/null 2>&1 || vorn_apt nodejs
command -v npm >/dev/null 2>&1 || vorn_apt npm
vorn_native_build usbscan
ctest --test-dir "$VORN_NATIVE_BUILD" --output-on-failure -L dashboard
