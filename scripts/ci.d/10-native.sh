#!/bin/sh
# Plain native build and the whole test suite.
set -eu
. scripts/lib.sh
vorn_apt $VORN_NATIVE_PACKAGES
vorn_native_build
ctest --test-dir build/ci-native --output-on-failure -j "$VORN_JOBS"
