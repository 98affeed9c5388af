# The C interface's watch (through the Python package) on an emulated
# machine whose devices come and go while it waits: umockdev's testbed, in
# this process, adds and removes them in its sysfs and sends their uevents,
# which reach the watch's source through umockdev's preload library.
#
#   umockdev-wrapper python3 watch_umockdev.py EVENTS
#
# EVENTS is the source to listen with (udev or kernel).
import sys
import threading
import time

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

import vornusbscan  # noqa: E402
from vornusbscan import EventKind, EventSource, State  # noqa: E402

events = {"udev": EventSource.UDEV, "kernel": EventSource.KERNEL}[sys.argv[1]]
failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what, flush=True)


def usb_device(testbed, name, parent, devnum, vendor, product, hub_ports=0):
    attributes = ["busnum", "1", "devnum", str(devnum), "idVendor", vendor, "idProduct", product, "bcdDevice", "0100",
                  "bDeviceClass", "09" if hub_ports else "00", "bConfigurationValue", "1", "speed", "480",
                  "version", " 2.00", "bMaxPacketSize0", "64", "bNumConfigurations", "1"]
    if hub_ports:
        attributes += ["maxchild", str(hub_ports)]
    properties = ["DEVTYPE", "usb_device", "DEVNAME", "/dev/bus/usb/001/%03d" % devnum]
    return testbed.add_device("usb", name, parent, attributes, properties)


def changes(watch, count):
    got = []
    while len(got) < count:
        event = watch.next(timeout=10)
        if event is None:
            fail("waited for %d changes, got %s" % (count, got))
            break
        with event:
            got.append((event.change, event.port_key, event.state_after))
    return got


testbed = UMockdev.Testbed.new()
controller = testbed.add_device("pci", "0000:00:14.0", None, ["class", "0x0c0330"], ["DRIVER", "xhci_hcd"])
root = usb_device(testbed, "usb1", controller, 1, "1d6b", "0002", hub_ports=4)
with vornusbscan.watch(events=events, interval=3600) as w:
    if sys.argv[1] not in w.source and "uevent" not in w.source:
        fail("the watch listens to %s" % w.source)
    with w.next(timeout=10) as first:
        if first.kind != EventKind.SNAPSHOT or first.scan.burn_devices:
            fail("the first event is not the empty machine's snapshot")
    hub = usb_device(testbed, "1-1", root, 2, "05e3", "0610", hub_ports=4)
    got = changes(w, 1)
    if got != [("hub-arrived", "1-1", State.HUB)]:
        fail("a hub arrived: %s" % got)
    board = usb_device(testbed, "1-1.2", hub, 3, "5a17", "c003")
    got = changes(w, 1)
    if got != [("burn-arrived", "1-1.2", State.BURNING)]:
        fail("a board arrived: %s" % got)
    testbed.uevent(board, "remove")
    testbed.remove_device(board)
    got = changes(w, 1)
    if got != [("burn-left", "1-1.2", State.EMPTY)]:
        fail("the board left: %s" % got)
    # A close from another thread ends a wait that has no limit.
    threading.Timer(0.2, w.close).start()
    start = time.monotonic()
    if list(w) != [] or time.monotonic() - start > 10:
        fail("the close did not end the wait")
print("failures: %d" % len(failures))
sys.exit(1 if failures else 0)
