#!/bin/sh
# The Linux sysfs platform against emulated machines: umockdev-run stands a
# recorded sysfs in for /sys, and the scan of it must be the scan of the
# topology file describing the same machine. Reuses the native build.
set -eu
. scripts/lib.sh
# python3-gi and its umockdev bindings drive the emulated machines of usbscan --watch.
vorn_apt_native umockdev libumockdev-dev usbutils python3-gi gir1.2-umockdev-1.0
vorn_native_build
# The fixtures read as real machines to the kernel's own tools.
for fixture in tests/fixtures/sysfs/*.umockdev; do
    echo "== lsusb -t on $fixture"
    umockdev-run --device "$fixture" -- lsusb -t
done
log=build/ci-native/sysfs-ctest.log
status=0
ctest --test-dir build/ci-native --output-on-failure -j "$VORN_JOBS" -R 'Sysfs|Record' >"$log" 2>&1 || status=$?
cat "$log"
[ "$status" = 0 ] || exit "$status"
# Here umockdev is installed: a skipped emulated machine is a fault.
if grep -q 'Skipped' "$log"; then
    echo "emulated sysfs tests were skipped although umockdev-run is installed" >&2
    exit 1
fi
