#!/bin/sh
# Plain native build and the whole test suite.
set -eu
. scripts/lib.sh
vorn_apt $VORN_NATIVE_PACKAGES
cmake -S . -B build/ci-native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ci-native -j "$VORN_JOBS"
ctest --test-dir build/ci-native --output-on-failure -j "$VORN_JOBS"
