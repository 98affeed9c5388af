#!/bin/sh
# The benchmarks build and run once, briefly: a smoke test, not a
# measurement (docs/performance.md says how to measure). The live sysfs
# comparison runs on its smallest station, one round.
set -eu
. scripts/lib.sh
vorn_apt_native libbenchmark-dev umockdev usbutils strace
# bench/capi-threads.sh: Python and Mono for the bindings.
vorn_apt_bindings
build=build/ci-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_WERROR=ON -DVORN_BUILD_TESTS=OFF \
    -DVORN_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$VORN_JOBS" --target scan_bench usbscan make_sysfs_tree alternate sysfs_scan floor_reader \
    capi_threads vornusbscan
"$build/bench/scan_bench" --benchmark_min_time=0.001
VORN_NO_BUILD=1 VORN_BENCH_RIGS=40:4 VORN_BENCH_ROUNDS=1 sh bench/sysfs-vs-lsusb.sh "$build"
# The C interface and its bindings in threads, a fifth of a second each.
VORN_NO_BUILD=1 sh bench/capi-threads.sh "$build" tests/usbscan/topologies/station-40.json 0.2
