#!/bin/sh
# The fuzzers (libFuzzer, ASan, UBSan), each for a bounded time from its
# seed corpus: the scan fuzzer (simulated replies), the port fuzzer (the
# replies that describe a port, a sixth of the time: it reads a few
# hundred bytes), the sysfs fuzzer (folder trees through the sysfs
# platform) and the dashboard server's request fuzzer (one connection's
# bytes). A finding fails the run and
# leaves its input in build/ci-fuzz/findings/; it belongs in the fuzzer's
# regressions folder (fuzz/regressions, fuzz/sysfs_regressions,
# fuzz/http_regressions) once fixed. VORN_FUZZ_SECONDS sets the time of
# each of the first three (default 60), VORN_HTTP_FUZZ_SECONDS the
# request fuzzer's (default 30).
set -eu
. scripts/lib.sh
vorn_apt_native clang libclang-rt-14-dev
seconds=${VORN_FUZZ_SECONDS:-60}
CXX=clang++ cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_WERROR=ON \
    -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=ON -DVORN_MQTT=OFF -DVORN_LIBUDEV=OFF >/dev/null
cmake --build build/ci-fuzz -j "$VORN_JOBS" --target scan_fuzzer port_fuzzer sysfs_fuzzer http_fuzzer mqtt_fuzzer
rm -rf build/ci-fuzz/corpus build/ci-fuzz/port-corpus build/ci-fuzz/sysfs-corpus build/ci-fuzz/http-corpus \
    build/ci-fuzz/mqtt-corpus build/ci-fuzz/findings
mkdir -p build/ci-fuzz/corpus build/ci-fuzz/port-corpus build/ci-fuzz/sysfs-corpus build/ci-fuzz/http-corpus \
    build/ci-fuzz/mqtt-corpus build/ci-fuzz/findings

# fuzz NAME OUTPUT-CORPUS [SEED-FOLDER...] [-- LIBFUZZER-OPTIONS...]: new
# inputs go to the build's own corpus; the seeds stay as committed.
fuzz() {
    name=$1 out=$2
    shift 2
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "build/ci-fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix=build/ci-fuzz/findings/ "$out" "$@" \
        2>"build/ci-fuzz/$name.log" || {
        tail -n 60 "build/ci-fuzz/$name.log"
        echo "$name finding: $(ls build/ci-fuzz/findings)" >&2
        exit 1
    }
    echo "$name:"
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|INITED|DONE' "build/ci-fuzz/$name.log" || true
}

fuzz scan_fuzzer build/ci-fuzz/corpus fuzz/corpus fuzz/regressions
full=$seconds
seconds=$(( full / 6 > 5 ? full / 6 : 5 ))
fuzz port_fuzzer build/ci-fuzz/port-corpus fuzz/port_corpus
seconds=$full
# The sysfs fuzzer lays a folder tree out for every input: in memory where
# the machine has a tmpfs, which is several times faster than a disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    TMPDIR=/dev/shm
    export TMPDIR
fi
seeds=fuzz/sysfs_corpus
[ -d fuzz/sysfs_regressions ] && seeds="$seeds fuzz/sysfs_regressions"
# shellcheck disable=SC2086
fuzz sysfs_fuzzer build/ci-fuzz/sysfs-corpus $seeds -dict=fuzz/sysfs.dict
# The server listens on a free port of 127.0.0.1 for as long as it runs.
seconds=${VORN_HTTP_FUZZ_SECONDS:-30}
fuzz http_fuzzer build/ci-fuzz/http-corpus fuzz/http_corpus fuzz/http_regressions -dict=fuzz/http.dict
# The Windows MQTT client's connection: a broker's bytes in any cut.
seconds=${VORN_MQTT_FUZZ_SECONDS:-10}
fuzz mqtt_fuzzer build/ci-fuzz/mqtt-corpus fuzz/mqtt_corpus
