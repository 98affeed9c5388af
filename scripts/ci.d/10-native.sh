#!/bin/sh
# Plain native build and the whole test suite but the package tests
# (45-packages.sh).
set -eu
. scripts/lib.sh
vorn_apt $VORN_NATIVE_PACKAGES $VORN_BINDING_PACKAGES
vorn_native_build
ctest --test-dir "$VORN_NATIVE_BUILD" --output-on-failure -j "$VORN_JOBS" -LE "package|dashboard"
