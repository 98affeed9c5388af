#!/bin/sh
# What a user installs: the installed prefix, the Debian packages of the
# native build, the zip of the Windows build and the Python wheels, each
# unpacked and used as a user would (the tests labelled "package"), in the
# builds the earlier stages made; only what the packages hold is built
# where one is missing.
# Then the README's package commands, with lintian over their .deb files,
# which are unpacked into a throwaway root and used from there: nothing is
# installed on this machine, and a vornusbscanx3 installed here before
# stays exactly as it was.
set -eu
. scripts/lib.sh

vorn_section "Debian packages"
vorn_apt_native lintian
vorn_apt_deb
vorn_apt_bindings
vorn_apt_wheel
vorn_native_build VornUsbScanX3 vornusbscan usbscan
ctest --test-dir "$VORN_NATIVE_BUILD" --output-on-failure -j "$VORN_JOBS" -L package

# The README's package commands, as a user runs them.
vorn_section "VORN_WERROR=ON sh scripts/package.sh deb"
VORN_WERROR=ON sh scripts/package.sh deb
set -- build/packages/VornUsbScanX3_*.deb build/packages/VornUsbScanX3-dev_*.deb \
    build/packages/python3-vornusbscan_*.deb

vorn_section "lintian"
lintian --fail-on error --tag-display-limit 0 "$@"

vorn_section "the .deb files in a throwaway root"
root=build/packages/root
rm -rf "$root"
mkdir -p "$root"
for deb in "$@"; do
    dpkg-deb -x "$deb" "$root"
done
for file in usr/share/man/man1/usbscan.1.gz usr/share/doc/vornusbscanx3/copyright \
    usr/share/doc/vornusbscanx3-dev/copyright usr/share/doc/python3-vornusbscan/copyright \
    usr/share/doc/vornusbscanx3/usbscan-json.md; do
    [ -f "$root/$file" ] || { echo "the packages hold no /$file" >&2; exit 1; }
done
# apt would take them here: a simulation, which changes nothing; its
# planner's log (else /var/log/apt/eipp.log.xz) goes to the build folder
# and no package cache is written.
mkdir -p build/packages/apt-log
apt-get install --simulate -o Dir::Log="$(pwd)/build/packages/apt-log" -o Dir::Cache::pkgcache= \
    -o Dir::Cache::srcpkgcache= "$(pwd)/$1" "$(pwd)/$2" "$(pwd)/$3" >/dev/null
"$root/usr/bin/usbscan" --version
"$root/usr/bin/usbscan" --topology "$root/usr/share/VornUsbScanX3/examples/burn-station.json" --json >/dev/null
cmake -DREADME=README.md "-DWORK_DIR=$(pwd)/build/packages/unpacked-host" "-DPREFIX=$(pwd)/$root/usr" \
    -DGENERATOR=Ninja -DCXX=c++ -P tests/package/run_installed_host.cmake
# The Python package from the root finds the C library beside it there.
PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c 'import vornusbscan, sys
s = vornusbscan.scan(topology=sys.argv[1])
print("python3-vornusbscan:", len(s.burn_devices), "burning-mode devices")' \
    "$root/usr/share/VornUsbScanX3/examples/burn-station.json"

vorn_section "Windows zip"
vorn_apt_windows
vorn_windows64_build vornusbscan vornusbscan_msvc_lib
vorn_windows_build VornUsbScanX3 vornusbscan vornusbscan_msvc_lib usbscan
vorn_wine_session "$VORN_WINDOWS_BUILD"
ctest --test-dir "$VORN_WINDOWS_BUILD" --output-on-failure -j "$VORN_JOBS" -L package
vorn_section "VORN_WERROR=ON sh scripts/package.sh zip"
VORN_WERROR=ON sh scripts/package.sh zip

# The wheels, from the libraries of the two packages just built; each one
# is checked (capi.PythonWheel, above and in the Windows build), here only
# the README's command and what it leaves.
vorn_section "sh scripts/package.sh wheel"
sh scripts/package.sh wheel
for platform in linux_x86_64 win32; do
    ls build/packages/vornusbscan-*-py3-none-$platform.whl >/dev/null
done
