#!/bin/sh
# What a user installs: the installed prefix, the Debian packages of the
# native build and the zip of the Windows build, each unpacked and used as
# a user would (the tests labelled "package"), in the builds the earlier
# stages made; only what the packages hold is built where one is missing.
# Then the README's package commands; as root, their .deb is installed
# with apt, used and purged again.
set -eu
. scripts/lib.sh

vorn_section "Debian packages"
vorn_apt $VORN_NATIVE_PACKAGES $VORN_DEB_PACKAGES $VORN_BINDING_PACKAGES
vorn_native_build VornUsbScanX3 vornusbscan usbscan
ctest --test-dir "$VORN_NATIVE_BUILD" --output-on-failure -j "$VORN_JOBS" -L package

# The README's package commands, as a user runs them.
vorn_section "sh scripts/package.sh deb"
sh scripts/package.sh deb
if [ "${VORN_NO_APT:-0}" != 1 ] && [ "$(id -u)" = 0 ]; then
    vorn_section "apt install of the .deb"
    trap 'apt-get purge -y -qq python3-vornusbscan vornusbscanx3-dev vornusbscanx3 >/dev/null 2>&1 || true' EXIT INT TERM
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        ./build/packages/VornUsbScanX3_*.deb ./build/packages/VornUsbScanX3-dev_*.deb \
        ./build/packages/python3-vornusbscan_*.deb >/dev/null
    echo "usbscan: $(command -v usbscan)"
    usbscan --version
    usbscan --topology /usr/share/VornUsbScanX3/examples/burn-station.json --json >/dev/null
    cmake -DREADME=README.md "-DWORK_DIR=$(pwd)/build/packages/installed-host" -DGENERATOR=Ninja -DCXX=c++ \
        -P tests/package/run_installed_host.cmake
    /usr/bin/python3 -c 'import vornusbscan; s = vornusbscan.scan(topology="/usr/share/VornUsbScanX3/examples/burn-station.json"); print("python3-vornusbscan:", len(s.burn_devices), "burning-mode devices")'
    apt-get purge -y -qq python3-vornusbscan vornusbscanx3-dev vornusbscanx3 >/dev/null
    trap - EXIT INT TERM
fi

vorn_section "Windows zip"
vorn_apt_windows
vorn_windows_build VornUsbScanX3 vornusbscan usbscan
vorn_wine_session "$VORN_WINDOWS_BUILD"
ctest --test-dir "$VORN_WINDOWS_BUILD" --output-on-failure -j "$VORN_JOBS" -L package
vorn_section "sh scripts/package.sh zip"
sh scripts/package.sh zip
