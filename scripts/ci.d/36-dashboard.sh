#!/bin/sh
# usbscan --serve, the station's dashboard: its server over HTTP, and its
# page in Debian's Chromium through puppeteer-core (npm installs it into
# the build folder). Reuses the 10-native build when it is there.
set -eu
. scripts/lib.sh
vorn_apt_native chromium
# Debian's node and npm, unless the machine has a node of its own (one that
# brings its own npm conflicts with Debian's npm package).
command -v node >/dev/null 2>&1 || vorn_apt nodejs
command -v npm >/dev/null 2>&1 || vorn_apt npm
vorn_native_build usbscan
ctest --test-dir "$VORN_NATIVE_BUILD" --output-on-failure -L dashboard

# The server once more as the sanitizer stages built it, where they left
# their builds: a thread for every connection, under ThreadSanitizer, and
# AddressSanitizer's leak check at exit.
for build in build/ci-asan build/ci-tsan; do
    [ -x "$build/tools/usbscan/usbscan" ] || continue
    VORN_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 TSAN_OPTIONS=halt_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        node tests/dashboard/server_test.mjs "$build/tools/usbscan/usbscan" tests/dashboard "$build/dashboard-server"
done
