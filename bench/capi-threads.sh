#!/bin/sh
# Scans per second of the C interface, the Python package and the C#
# binding, each at 1 and 8 threads, side by side on one topology file
# (docs/performance.md has figures):
#
#   sh bench/capi-threads.sh BUILD [TOPOLOGY] [SECONDS]
#
# BUILD is a native build with -DVORN_BUILD_BENCH=ON (Release for figures);
# the script builds capi_threads there. C# needs mcs and mono (mono-mcs,
# mono-runtime) and is left out without them. VORN_BENCH_BEFORE=REVISION
# runs the Python package of that git revision too, on the same library
# (its binding, not its library: the peer a change of the binding is held
# against).
set -eu
build=$1
topology=${2:-tests/usbscan/topologies/station-40.json}
seconds=${3:-2}
cd "$(dirname "$0")/.."
[ "${VORN_NO_BUILD:-0}" = 1 ] || cmake --build "$build" --target capi_threads vornusbscan >/dev/null
library=$build/src/capi/libvornusbscan.so.1

echo "# C, the log kept by the library (errors only), and a host callback for every line"
"$build/bench/capi_threads" "$topology" 1,8 "$seconds" keep
"$build/bench/capi_threads" "$topology" 1,8 "$seconds" callback
echo "# Python: the burning-mode devices read, then every node's facts read"
PYTHONPATH=bindings/python PYTHONDONTWRITEBYTECODE=1 VORNUSBSCAN_LIBRARY=$library \
    /usr/bin/python3 bench/capi_threads.py "$topology" --threads 1,8 --seconds "$seconds"
PYTHONPATH=bindings/python PYTHONDONTWRITEBYTECODE=1 VORNUSBSCAN_LIBRARY=$library \
    /usr/bin/python3 bench/capi_threads.py "$topology" --threads 1,8 --seconds "$seconds" --walk
if [ -n "${VORN_BENCH_BEFORE:-}" ]; then
    before=$build/bench/python-before
    mkdir -p "$before/vornusbscan"
    git show "$VORN_BENCH_BEFORE:bindings/python/vornusbscan/__init__.py" >"$before/vornusbscan/__init__.py"
    echo "# Python of $VORN_BENCH_BEFORE: the burning-mode devices read, then every node's facts read"
    PYTHONPATH=$before PYTHONDONTWRITEBYTECODE=1 VORNUSBSCAN_LIBRARY=$library \
        /usr/bin/python3 bench/capi_threads.py "$topology" --threads 1,8 --seconds "$seconds"
    PYTHONPATH=$before PYTHONDONTWRITEBYTECODE=1 VORNUSBSCAN_LIBRARY=$library \
        /usr/bin/python3 bench/capi_threads.py "$topology" --threads 1,8 --seconds "$seconds" --walk
fi
if command -v mcs >/dev/null && command -v mono >/dev/null; then
    echo "# C#: the burning-mode devices read"
    exe=$build/bench/capi-threads.exe
    mcs -nologo -warnaserror -out:"$exe" bindings/dotnet/VornUsbScan.cs bench/CapiThreads.cs
    LD_LIBRARY_PATH=$(dirname "$library") mono "$exe" "$topology" 1,8 "$seconds"
else
    echo "# C#: mcs or mono not found, not measured"
fi
