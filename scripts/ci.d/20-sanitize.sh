#!/bin/sh
# The suite again under AddressSanitizer and UndefinedBehaviorSanitizer; any
# report fails the run.
set -eu
. scripts/lib.sh
# umockdev: the host of the package tests runs on an emulated machine with
# hubs, where a read of a tree the library destroyed is a report.
vorn_apt_native umockdev
cmake -S . -B build/ci-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=address,undefined -DVORN_WERROR=ON >/dev/null
cmake --build build/ci-asan -j "$VORN_JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/ci-asan --output-on-failure -j "$VORN_JOBS"
