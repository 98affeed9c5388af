#!/bin/sh
# The 32-bit Windows DLL, its import library, the test suite and a host
# program, cross-built with MinGW-w64 and run under 32-bit Wine by CTest.
set -eu
. scripts/lib.sh

# wine32 comes from the i386 architecture, which a fresh machine lacks.
if [ "${VORN_NO_APT:-0}" != 1 ] && [ "$(id -u)" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    apt-get update -qq
fi
vorn_apt cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 \
    googletest nlohmann-json3-dev

build=build/ci-windows
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$VORN_JOBS"

vorn_wine_session "$build"

ctest --test-dir "$build" --output-on-failure -j "$VORN_JOBS"
