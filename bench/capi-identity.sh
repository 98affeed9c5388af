#!/bin/sh
# What the C interface's hosts write, from two builds, byte for byte: the C
# host (tests/capi/tree_host.c), the Python package (the document the
# package's test writes) and the C# binding's host, on every topology of
# examples/, tests/usbscan/topologies/ (the watch steps too),
# tests/capi/topologies/ and tests/fixtures/; and, where umockdev-run is
# there, the C host and usbscan (tree, -v, --json, --burn-only) on the
# emulated machines of tests/fixtures/sysfs/.
#
#   sh bench/capi-identity.sh OLD_BUILD NEW_BUILD
# Each BUILD is a native build folder (absolute or relative to here) of the
# same tree with the C interface, usbscan and the C# host built. PYTHON: the
# interpreter with pytest (python3 by default).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT INT TERM
cd "$here"

find examples tests/usbscan/topologies tests/capi/topologies tests/fixtures -name '*.json' | sort >"$work/topologies"
count=$(wc -l <"$work/topologies")

# dump BUILD NAME: every host's dump of every topology into $work/NAME.
dump() {
    build=$1
    out=$work/$2
    mkdir -p "$out"
    library=$(find "$build/src/capi" -name 'libvornusbscan.so*' -type f | head -n 1)
    lib=$(dirname "$library")
    # One run of each host with all topologies; a host's status is part of what it wrote.
    xargs "$build/tests/capi/vorn_capi_tree_host" <"$work/topologies" >"$out/c" 2>&1 || echo "status $?" >>"$out/c"
    if command -v mono >/dev/null 2>&1 && [ -f "$build/tests/capi/dotnet-tree-host.exe" ]; then
        LD_LIBRARY_PATH=$lib xargs mono "$build/tests/capi/dotnet-tree-host.exe" <"$work/topologies" \
            >"$out/dotnet" 2>&1 || echo "status $?" >>"$out/dotnet"
    fi
    PYTHONPATH=$here/bindings/python:$here/tests/capi/python:$here/tests/capi PYTHONDONTWRITEBYTECODE=1 \
        VORNUSBSCAN_LIBRARY=$library "${PYTHON:-python3}" -c '
import json, sys
import test_vornusbscan as t
for f in sys.stdin.read().split():
    print(json.dumps(t.document(f), sort_keys=True))' <"$work/topologies" >"$out/python" 2>&1 ||
        echo "status $?" >>"$out/python"
    if command -v umockdev-run >/dev/null 2>&1; then
        for machine in tests/fixtures/sysfs/*.umockdev; do
            name=$(basename "$machine" .umockdev)
            umockdev-run --device "$machine" -- "$build/tests/capi/vorn_capi_tree_host" \
                >"$out/machine-$name-c" 2>&1 || echo "status $?" >>"$out/machine-$name-c"
            for args in "" "-v" "--json" "--burn-only"; do
                # shellcheck disable=SC2086
                umockdev-run --device "$machine" -- "$build/tools/usbscan/usbscan" $args \
                    >"$out/machine-$name-usbscan$args" 2>&1 || echo "status $?" >>"$out/machine-$name-usbscan$args"
            done
        done
    fi
}

dump "$old" old
dump "$new" new
if diff -r "$work/old" "$work/new" >"$work/diff"; then
    echo "capi-identity: $count topologies, $(find "$work/new" -type f | wc -l) dumps ($(cat "$work"/new/* | wc -c) bytes): the same"
else
    head -n 40 "$work/diff"
    echo "capi-identity: they differ" >&2
    exit 1
fi
