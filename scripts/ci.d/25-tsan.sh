#!/bin/sh
# The threaded host tests under ThreadSanitizer: scans, releases and the
# one-manager accessor from several threads at once; any report fails.
set -eu
. scripts/lib.sh
vorn_apt_native
cmake -S . -B build/ci-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=thread -DVORN_WERROR=ON \
    -DVORN_BUILD_TOOLS=OFF -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build build/ci-tsan -j "$VORN_JOBS" --target vorn_thread_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/ci-tsan/tests/vorn_thread_tests
