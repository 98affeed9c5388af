#!/bin/sh
# The benchmarks build and run once, briefly: a smoke test, not a
# measurement (docs/performance.md says how to measure).
set -eu
. scripts/lib.sh
vorn_apt $VORN_NATIVE_PACKAGES libbenchmark-dev
cmake -S . -B build/ci-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF \
    -DVORN_BUILD_TOOLS=OFF >/dev/null
cmake --build build/ci-bench -j "$VORN_JOBS" --target scan_bench
build/ci-bench/bench/scan_bench --benchmark_min_time=0.001
