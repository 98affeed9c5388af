#!/bin/sh
# Plain native build and the whole test suite but the package tests
# (45-packages.sh); no test named by the bytes of its parameter.
set -eu
. scripts/lib.sh
vorn_apt_native
vorn_apt_bindings
vorn_native_build
ctest --test-dir "$VORN_NATIVE_BUILD" --output-on-failure -j "$VORN_JOBS" -LE "package|dashboard"
# Test names a person reads: a parameter GoogleTest cannot print shows as
# its bytes in ctest -N; such a case needs a PrintTo that names it.
if ctest --test-dir "$VORN_NATIVE_BUILD" -N | grep -- '-byte object <'; then
    echo "tests named by their parameter's bytes (give the parameter a PrintTo)" >&2
    exit 1
fi
