#!/bin/sh
# Builds a package a user installs, into build/packages:
#   sh scripts/package.sh deb   VornUsbScanX3_<version>_<arch>.deb (library,
#                               usbscan, examples), VornUsbScanX3-dev_...
#                               (headers, CMake package, pkg-config files) and
#                               python3-vornusbscan_... (the Python package)
#   sh scripts/package.sh zip   VornUsbScanX3-<version>-win32.zip (the
#                               32-bit Windows DLL and everything to use it,
#                               and the C library for 64-bit hosts too)
#   sh scripts/package.sh wheel vornusbscan-<version>-py3-none-<platform>.whl,
#                               the Python package with the C library inside:
#                               linux_x86_64 (this machine's), win32, and
#                               win_amd64 where the 64-bit MinGW toolchain file
#                               cmake/x86_64-w64-mingw32.cmake is there
# As root it installs the Debian packages it needs with apt-get. The wheels
# take their libraries from the builds of deb and zip (built here if
# missing), and are built offline with the distribution's setuptools.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
out=$(pwd)/build/packages
mkdir -p "$out"

# /usr, as the packages install there: the library goes into the multiarch
# folder.
deb_build=build/package-deb
deb_configure() {
    cmake -S . -B "$deb_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DVORN_WERROR="${VORN_WERROR:-OFF}" -DVORN_BUILD_TESTS=OFF >/dev/null
}
zip_build=build/package-zip
# zip_configure BUILD TOOLCHAIN [cmake-argument...]
zip_configure() {
    build=$1
    toolchain=$2
    shift 2
    cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_WERROR="${VORN_WERROR:-OFF}" "$@" >/dev/null
}

case "${1:-}" in
deb)
    vorn_apt cmake ninja-build g++ nlohmann-json3-dev pkg-config libudev-dev libmosquitto-dev libsqlite3-dev
    vorn_apt_deb
    deb_configure
    cmake --build "$deb_build" -j "$VORN_JOBS" >/dev/null
    rm -f "$out"/VornUsbScanX3_*.deb* "$out"/VornUsbScanX3-dev_*.deb* "$out"/python3-vornusbscan_*.deb*
    (cd "$deb_build" && cpack -G DEB -B "$out" >/dev/null)
    ls "$out"/VornUsbScanX3_*.deb "$out"/VornUsbScanX3-dev_*.deb "$out"/python3-vornusbscan_*.deb
    ;;
zip)
    vorn_apt cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 \
        binutils-mingw-w64-x86-64 llvm nlohmann-json3-dev
    # The 64-bit C library first: the zip carries it below bin/x64 and lib/x64.
    zip_configure build/package-zip64 cmake/x86_64-w64-mingw32.cmake
    cmake --build build/package-zip64 -j "$VORN_JOBS" --target vornusbscan vornusbscan_msvc_lib >/dev/null
    zip_configure "$zip_build" cmake/i686-w64-mingw32.cmake -DVORN_WINDOWS64_CAPI_DIR="$(pwd)/build/package-zip64/src/capi"
    cmake --build "$zip_build" -j "$VORN_JOBS" >/dev/null
    rm -f "$out"/VornUsbScanX3-*-win32.zip*
    (cd "$zip_build" && cpack -G ZIP -B "$out" >/dev/null)
    ls "$out"/VornUsbScanX3-*-win32.zip
    ;;
wheel)
    vorn_apt cmake ninja-build g++ nlohmann-json3-dev pkg-config libudev-dev libmosquitto-dev \
        g++-mingw-w64-i686 binutils-mingw-w64-i686
    vorn_apt_wheel
    rm -f "$out"/vornusbscan-*.whl
    deb_configure
    cmake --build "$deb_build" -j "$VORN_JOBS" --target vornusbscan >/dev/null
    set -- "$deb_build/src/capi/libvornusbscan.so.1"
    zip_configure "$zip_build" cmake/i686-w64-mingw32.cmake
    cmake --build "$zip_build" -j "$VORN_JOBS" --target vornusbscan >/dev/null
    set -- "$@" "$zip_build/src/capi/vornusbscan.dll"
    # The 64-bit C library where this tree builds one, in the folder the
    # zip's 64-bit part would use.
    if [ -f cmake/x86_64-w64-mingw32.cmake ] && command -v x86_64-w64-mingw32-g++ >/dev/null; then
        zip_configure build/package-zip64 cmake/x86_64-w64-mingw32.cmake
        cmake --build build/package-zip64 -j "$VORN_JOBS" --target vornusbscan >/dev/null
        set -- "$@" build/package-zip64/src/capi/vornusbscan.dll
    fi
    for library in "$@"; do
        /usr/bin/python3 packaging/python/make_wheel.py "$library" "$out" build/package-wheel >/dev/null
    done
    rm -rf build/package-wheel
    ls "$out"/vornusbscan-*.whl
    ;;
*)
    echo "usage: sh scripts/package.sh deb|zip|wheel" >&2
    exit 2
    ;;
esac
