#!/bin/sh
# The live sysfs scan against `lsusb -t` on emulated burning stations of
# 40, 128, 500 and 1016 USB devices (bench/make_sysfs_tree.cpp). Per
# station, in one umockdev-run session: `lsusb -t` and `usbscan --json`
# timed in turn (bench/alternate.cpp: ROUNDS rounds, medians, the ratio),
# the library's scan alone in one process (bench/sysfs_scan.cpp, median of
# 5), then the system calls of one run of each (`strace -c -f`). Where it
# may (root, mount namespaces), it times the two again without umockdev's
# preload library: in a mount namespace of its own, umockdev's folder is
# mounted over /sys and both read it as they read a real sysfs; the
# machine's own /sys is not touched. That run also times the floor
# (bench/floor_reader.cpp: the fewest reads the output needs, statically
# linked) beside the two, and the floor by the rules (the same reads made
# as the sysfs platform's rules ask on such a folder: floor_reader
# --rules=4), and the table gives usbscan's time over each floor's as well
# as over lsusb's.
#
#   sh bench/sysfs-vs-lsusb.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is configured and built first (Release,
# the tools and the benchmarks). Needs umockdev, usbutils and strace.
# Settings, from the environment:
#   VORN_BENCH_RIGS    stations as DEVICES:BUSES (default "40:4 128:4 500:4 1016:9")
#   VORN_BENCH_ROUNDS  timed rounds per station (default 15)
#   VORN_BENCH_STRACE  0: no system-call counts
#   VORN_BENCH_BARE    0: no timing without the preload
#   VORN_BENCH_USBSCAN another usbscan to measure (default BUILD_DIR's; the
#                      scan alone, which is BUILD_DIR's library, is then left out)
#   VORN_NO_BUILD      1: use BUILD_DIR as it is
# The table goes to standard output and BUILD_DIR/bench/sysfs-vs-lsusb.md;
# each station's strace profiles stay in BUILD_DIR/bench/rigs/DEVICES/.
set -eu
build=${1:-build/bench}
rigs=${VORN_BENCH_RIGS:-40:4 128:4 500:4 1016:9}
rounds=${VORN_BENCH_ROUNDS:-15}
trace=${VORN_BENCH_STRACE:-1}
bare=${VORN_BENCH_BARE:-1}
if [ "$bare" != 0 ] && ! unshare -m true 2>/dev/null; then
    echo "sysfs-vs-lsusb: no mount namespace here; no timing without umockdev's preload" >&2
    bare=0
fi
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${VORN_NO_BUILD:-0}" != 1 ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON \
        -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=ON >/dev/null
    cmake --build "$build" -j "${VORN_JOBS:-2}" --target usbscan make_sysfs_tree alternate sysfs_scan floor_reader >/dev/null
fi
build=$(cd "$build" && pwd)
usbscan=${VORN_BENCH_USBSCAN:-$build/tools/usbscan/usbscan}
alone_tool=$build/bench/sysfs_scan
[ -z "${VORN_BENCH_USBSCAN:-}" ] || alone_tool=
for tool in umockdev-run lsusb; do
    command -v "$tool" >/dev/null || { echo "sysfs-vs-lsusb: $tool is missing" >&2; exit 1; }
done
floor=$build/bench/floor_reader
for tool in "$usbscan" "$build/bench/make_sysfs_tree" "$build/bench/alternate" "$floor" $alone_tool; do
    [ -x "$tool" ] || { echo "sysfs-vs-lsusb: $tool is not built" >&2; exit 1; }
done
[ "$trace" = 0 ] || command -v strace >/dev/null || { echo "sysfs-vs-lsusb: strace is missing" >&2; exit 1; }

table=$build/bench/sysfs-vs-lsusb.md
{
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$here" describe --always --dirty 2>/dev/null || echo '?')," \
        "$(uname -sr), $(lsusb --version 2>&1 | head -n 1)"
    echo "$(grep -m 1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //')," \
        "$rounds rounds, medians of wall time per process;" \
        "system calls of one run: all / the program's own"
    echo
    echo "| devices (buses) | hubs | \`lsusb -t\` | \`usbscan --json\` | ratio | scan alone |" \
        "without the preload | floor, without the preload | usbscan / floor |" \
        "floor by the rules | usbscan / floor by the rules |" \
        "CPU per device, without the preload | \`lsusb -t\` calls |" \
        "\`usbscan --json\` calls | per device |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
} >"$table.head"
: >"$table.rows"

for rig in $rigs; do
    devices=${rig%%:*} buses=${rig#*:}
    dir=$build/bench/rigs/$devices
    echo "== $devices devices on $buses buses" >&2
    sh "$here/bench/sysfs-rig.sh" "$build" "$devices" "$buses" "$dir"
    hubs=$(sed -n 's/.* hubs \([0-9]*\) .*/\1/p' "$dir/summary")
    sh "$here/bench/sysfs-rig.sh" "$build" "$devices" "$buses" "$dir" -- sh -c '
        set -eu
        usbscan=$1 alternate=$2 dir=$3 rounds=$4 trace=$5 devices=$6 hubs=$7 scan=$8 bare=$9 floor=${10}
        # The station is what the scan sees, or the figures mean nothing.
        seen=$(ls /sys/bus/usb/devices | grep -vc :)
        found=$("$usbscan" --json | sed -n "s/^  \"hubCount\": \([0-9]*\),/\1/p")
        if [ "$seen" != "$devices" ] || [ "$found" != "$hubs" ]; then
            echo "sysfs-vs-lsusb: $seen devices on the bus, $found hubs scanned;" \
                "the station has $devices and $hubs" >&2
            exit 1
        fi
        "$alternate" "$rounds" lsusb -t -- "$usbscan" --json | tee "$dir/times" >&2
        if [ -n "$scan" ]; then "$scan" 5 | tee "$dir/alone" >&2; else : >"$dir/alone"; fi
        : >"$dir/bare"
        if [ "$bare" != 0 ]; then
            echo "  without the preload, with the floor:" >&2
            # The floor reads the station too, or its time means nothing.
            unshare -m sh -c '"'"'
                mount --bind "$UMOCKDEV_DIR/sys" /sys && unset LD_PRELOAD && exec "$@"
            '"'"' sh sh -c '"'"'
                floor=$1 devices=$2
                shift 2
                for rules in 0 4; do
                    seen=$("$floor" --rules=$rules | grep -vc "^ ")
                    if [ "$seen" != "$devices" ]; then
                        echo "sysfs-vs-lsusb: the floor (rules $rules) read $seen devices of $devices" >&2
                        exit 1
                    fi
                done
                exec "$@"
            '"'"' sh "$floor" "$devices" \
                "$alternate" "$rounds" lsusb -t -- "$usbscan" --json -- "$floor" -- "$floor" --rules=4 |
                tee "$dir/bare" >&2
        fi
        if [ "$trace" != 0 ]; then
            strace -f -c -o "$dir/strace-lsusb.txt" lsusb -t >/dev/null
            strace -f -c -o "$dir/strace-usbscan.txt" "$usbscan" --json >/dev/null
        fi
    ' sh "$usbscan" "$build/bench/alternate" "$dir" "$rounds" "$trace" "$devices" "$hubs" \
        "$alone_tool" "$bare" "$floor"
    # Times as a person reads them: three figures, seconds from 1000 ms.
    shown() {
        awk -v t="$1" 'BEGIN {
            if (t >= 1000) printf "%.2f s", t / 1000
            else if (t >= 100) printf "%.0f ms", t
            else if (t >= 10) printf "%.1f ms", t
            else printf "%.2f ms", t
        }'
    }
    # shellcheck disable=SC2046 # the numbers, one word each
    set -- $(sed -n 's/^medians_ms //p' "$dir/times")
    lsusb_ms=$(shown "$1") scan_ms=$(shown "$2") ratio=$(awk -v r="$3" 'BEGIN { printf "%.2f", r }')
    alone=$(sed -n 's/.*scan_ms_median \([0-9.]*\).*/\1/p' "$dir/alone")
    [ -z "$alone" ] || alone=$(shown "$alone")
    without=- cpu=- floor_ms=- over_floor=- rules_ms=- over_rules=-
    if [ -s "$dir/bare" ]; then
        # shellcheck disable=SC2046 # the numbers, one word each
        set -- $(sed -n 's/^medians_ms //p' "$dir/bare")
        without="$(awk -v r="$3" 'BEGIN { printf "%.2f", r }') ($(shown "$2") / $(shown "$1"))"
        floor_ms=$(shown "$4")
        over_floor="$(awk -v r="$5" 'BEGIN { printf "%.2f", r }') ($(shown "$2") / $(shown "$4"))"
        rules_ms="$(shown "$6") ($(awk -v r="$6" -v f="$4" 'BEGIN { printf "%.2f", r / f }') × floor)"
        over_rules="$(awk -v r="$7" 'BEGIN { printf "%.2f", r }')"
        # CPU time (user + system, medians) per device, lsusb / usbscan,
        # and usbscan's user part; the kernel splits a short process's time
        # between the two by its clock ticks, so the sum is the firmer figure.
        # shellcheck disable=SC2046 # the numbers, one word each
        set -- $(sed -n 's/^cpu_ms //p' "$dir/bare")
        cpu=$(awk -v lu="$1" -v ls="$2" -v su="$3" -v ss="$4" -v d="$devices" 'BEGIN {
            printf "%.0f / %.0f µs (user %.0f µs)", (lu + ls) * 1000 / d, (su + ss) * 1000 / d, su * 1000 / d
        }')
    fi
    # All calls, and the program's own: umockdev's preload library adds
    # rt_sigprocmask, a failing access, and getcwd with a failing readlink
    # around the paths it redirects.
    calls() {
        awk 'function group(n,   s) {
                 s = sprintf("%d", n)
                 while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s)
                 return s
             }
             NF == 6 { failed[$NF] = $5 }
             { n[$NF] = $4 }
             END {
                 g = n["getcwd"] + 0; r = failed["readlink"] + 0
                 mock = n["rt_sigprocmask"] + n["access"] + g + (r < g ? r : g)
                 printf "%s / %s %d %d", group(n["total"]), group(n["total"] - mock), n["total"], n["total"] - mock
             }' "$1"
    }
    if [ "$trace" != 0 ]; then
        # shellcheck disable=SC2046 # the numbers, one word each
        set -- $(calls "$dir/strace-lsusb.txt")
        lc="$1 / $3"
        # shellcheck disable=SC2046 # the numbers, one word each
        set -- $(calls "$dir/strace-usbscan.txt")
        sc="$1 / $3"
        per=$(awk -v a="$4" -v o="$5" -v d="$devices" 'BEGIN { printf "%.0f / %.0f", a / d, o / d }')
    else
        lc=- sc=- per=-
    fi
    echo "| $devices ($buses) | $hubs | $lsusb_ms | $scan_ms | $ratio | ${alone:--} | $without | $floor_ms |" \
        "$over_floor | $rules_ms | $over_rules | $cpu |" \
        "$lc | $sc | $per |" >>"$table.rows"
done
cat "$table.head" "$table.rows" >"$table"
rm -f "$table.head" "$table.rows"
cat "$table"
