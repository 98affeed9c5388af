#!/bin/sh
# What a user installs: the installed prefix, the Debian packages of the
# native build and the zip of the Windows build, each unpacked and used as
# a user would (the tests labelled "package"), in the builds the earlier
# stages made; only what the packages hold is built where one is missing.
# As root, the .deb is also installed with apt, used and purged again.
set -eu
. scripts/lib.sh

vorn_section "Debian packages"
vorn_apt $VORN_NATIVE_PACKAGES $VORN_DEB_PACKAGES
vorn_native_build VornUsbScanX3 usbscan
ctest --test-dir "$VORN_NATIVE_BUILD" --output-on-failure -j "$VORN_JOBS" -L package

if [ "${VORN_NO_APT:-0}" != 1 ] && [ "$(id -u)" = 0 ]; then
    vorn_section "apt install of the .deb"
    debs=$(pwd)/$VORN_NATIVE_BUILD/apt-install
    rm -rf "$debs"
    (cd "$VORN_NATIVE_BUILD" && cpack -G DEB -B "$debs" >/dev/null 2>&1)
    trap 'apt-get purge -y -qq vornusbscanx3-dev vornusbscanx3 >/dev/null 2>&1 || true' EXIT INT TERM
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$debs"/VornUsbScanX3_*.deb "$debs"/VornUsbScanX3-dev_*.deb >/dev/null
    echo "usbscan: $(command -v usbscan)"
    usbscan --version
    usbscan --topology /usr/share/VornUsbScanX3/examples/burn-station.json --json >/dev/null
    cmake -DREADME=README.md "-DWORK_DIR=$debs/host" -DGENERATOR=Ninja -DCXX=c++ \
        -P tests/package/run_installed_host.cmake
    apt-get purge -y -qq vornusbscanx3-dev vornusbscanx3 >/dev/null
    trap - EXIT INT TERM
fi

vorn_section "Windows zip"
vorn_apt_windows
vorn_windows_build VornUsbScanX3 usbscan
vorn_wine_session "$VORN_WINDOWS_BUILD"
ctest --test-dir "$VORN_WINDOWS_BUILD" --output-on-failure -j "$VORN_JOBS" -L package
