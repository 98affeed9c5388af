#!/bin/sh
# Builds a package a user installs, into build/packages:
#   sh scripts/package.sh deb   VornUsbScanX3_<version>_<arch>.deb (library,
#                               usbscan, examples), VornUsbScanX3-dev_...
#                               (headers, CMake package, pkg-config files) and
#                               python3-vornusbscan_... (the Python package)
#   sh scripts/package.sh zip   VornUsbScanX3-<version>-win32.zip (the
#                               32-bit Windows DLL and everything to use it,
#                               and the C library for 64-bit hosts too)
# As root it installs the Debian packages it needs with apt-get.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
out=$(pwd)/build/packages
mkdir -p "$out"
case "${1:-}" in
deb)
    vorn_apt cmake ninja-build g++ nlohmann-json3-dev pkg-config libudev-dev libcpp-httplib-dev libmosquitto-dev
    vorn_apt_deb
    build=build/package-deb
    # /usr, as the packages install there: the library goes into the
    # multiarch folder.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVORN_WERROR="${VORN_WERROR:-OFF}" \
        -DVORN_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$VORN_JOBS" >/dev/null
    rm -f "$out"/VornUsbScanX3_*.deb* "$out"/VornUsbScanX3-dev_*.deb* "$out"/python3-vornusbscan_*.deb*
    (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
    ls "$out"/VornUsbScanX3_*.deb "$out"/VornUsbScanX3-dev_*.deb "$out"/python3-vornusbscan_*.deb
    ;;
zip)
    vorn_apt cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 \
        binutils-mingw-w64-x86-64 llvm nlohmann-json3-dev
    # The 64-bit C library first: the zip carries it below bin/x64 and lib/x64.
    build64=build/package-zip64
    cmake --no-warn-unused-cli -S . -B "$build64" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
        -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
    cmake --build "$build64" -j "$VORN_JOBS" --target vornusbscan vornusbscan_msvc_lib >/dev/null
    build=build/package-zip
    cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
        -DVORN_WINDOWS64_CAPI_DIR="$(pwd)/$build64/src/capi" \
        -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
    cmake --build "$build" -j "$VORN_JOBS" >/dev/null
    rm -f "$out"/VornUsbScanX3-*-win32.zip*
    (cd "$build" && cpack -G ZIP -B "$out" >/dev/null)
    ls "$out"/VornUsbScanX3-*-win32.zip
    ;;
*)
    echo "usage: sh scripts/package.sh deb|zip" >&2
    exit 2
    ;;
esac
