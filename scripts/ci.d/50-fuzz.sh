#!/bin/sh
# The scan fuzzer (libFuzzer, ASan, UBSan) for a bounded time, from the seed
# corpus. A finding fails the run and leaves its input in
# build/ci-fuzz/findings/; it belongs in fuzz/regressions/ once fixed.
# VORN_FUZZ_SECONDS sets the time (default 60).
set -eu
. scripts/lib.sh
vorn_apt $VORN_NATIVE_PACKAGES clang libclang-rt-14-dev
seconds=${VORN_FUZZ_SECONDS:-60}
CXX=clang++ cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON \
    -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=OFF >/dev/null
cmake --build build/ci-fuzz -j "$VORN_JOBS" --target scan_fuzzer
rm -rf build/ci-fuzz/corpus build/ci-fuzz/findings
mkdir -p build/ci-fuzz/corpus build/ci-fuzz/findings
# New inputs go to the build's own corpus; the seeds stay as committed.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build/ci-fuzz/fuzz/scan_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix=build/ci-fuzz/findings/ \
    build/ci-fuzz/corpus fuzz/corpus fuzz/regressions 2>build/ci-fuzz/fuzz.log || {
    tail -n 60 build/ci-fuzz/fuzz.log
    echo "fuzzer finding: $(ls build/ci-fuzz/findings)" >&2
    exit 1
}
grep -E '^stat::(number_of_executed_units|peak_rss_mb)|INITED|DONE' build/ci-fuzz/fuzz.log || true
