#!/bin/sh
# The 32-bit Windows DLL, its import library, the test suite and a host
# program, cross-built with MinGW-w64 and run under 32-bit Wine by CTest;
# then the 64-bit C library with its C hosts under wine64, in a 64-bit
# prefix of its own. The package tests run in 45-packages.sh. usbscan.exe
# --serve is among the tests (WineDashboard.Serve).
set -eu
. scripts/lib.sh
vorn_apt_windows
# The C interface host's trees are compared with usbscan's by a Python script;
# usbscan.exe --serve is spoken to by node and its page shown in Chromium
# (puppeteer-core, which npm installs into the build folder), as in
# 36-dashboard.sh; usbscan.exe --mqtt publishes to brokers the tests start.
# shellcheck disable=SC2086 # one word per package
vorn_apt python3 chromium $VORN_MQTT_TEST_PACKAGES
command -v node >/dev/null 2>&1 || vorn_apt nodejs
command -v npm >/dev/null 2>&1 || vorn_apt npm
vorn_windows_build
vorn_wine_session "$VORN_WINDOWS_BUILD"
ctest --test-dir "$VORN_WINDOWS_BUILD" --output-on-failure -j "$VORN_JOBS" -LE package

# Only the C interface's tests: the rest of the tree is not built for 64-bit.
vorn_windows64_build
vorn_wine_session "$VORN_WINDOWS64_BUILD" win64
ctest --test-dir "$VORN_WINDOWS64_BUILD" --output-on-failure -j "$VORN_JOBS" -R '^(capi\.(CHost|Windows|Msvc)|WindowsResources\.(vornusbscan|usbscan)|WineHarness\.(CapiDll|UsbscanThrough))'
