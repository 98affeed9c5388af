# usbscan --watch and --wait on an emulated machine whose devices come and
# go while it runs: umockdev's testbed adds and removes them in its sysfs and
# sends their uevents, which reach usbscan's libudev monitor or its uevent
# socket through umockdev's preload library.
#
#   umockdev-wrapper python3 watch_umockdev.py USBSCAN EVENTS
#
# EVENTS is the --events source to listen with (udev or kernel).
import gi
import json
import os
import queue
import subprocess
import sys
import threading
import time

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

usbscan, events = sys.argv[1], sys.argv[2]
failures = []
WAIT = 10.0


def fail(what):
    failures.append(what)
    print("FAIL: " + what, flush=True)


def usb_device(testbed, name, parent, devnum, vendor, product, config="1", hub_ports=0, text=None):
    attributes = [
        "busnum", "1", "devnum", str(devnum), "idVendor", vendor, "idProduct", product, "bcdDevice", "0100",
        "bDeviceClass", "09" if hub_ports else "00", "bConfigurationValue", config, "speed", "480",
        "version", " 2.00", "bMaxPacketSize0", "64", "bNumConfigurations", "1",
    ]
    if hub_ports:
        attributes += ["maxchild", str(hub_ports)]
    if text:
        attributes += ["product", text]
    properties = ["DEVTYPE", "usb_device", "DEVNAME", "/dev/bus/usb/001/%03d" % devnum]
    return testbed.add_device("usb", name, parent, attributes, properties)


class Watch:
    """usbscan running against the testbed, its lines read as they come."""

    def __init__(self, testbed, *args):
        env = dict(os.environ, UMOCKDEV_DIR=testbed.get_root_dir())
        # Its log and its change lines share one pipe, so they are read in
        # the order they were written: when a change line has been read, the
        # log lines of the scan that found it have been counted. (Two pipes
        # read by two threads would let a scan be counted late, in the next
        # step's count.)
        self.process = subprocess.Popen([usbscan, "--events=" + events, "--log"] + list(args), env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.scans = 0
        self.listening = threading.Event()
        self.stderr = []
        threading.Thread(target=self._out, daemon=True).start()
        if not self.listening.wait(WAIT):
            fail("usbscan did not start listening: " + "".join(self.stderr))

    def _out(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                self.lines.put(line)
                continue
            self.stderr.append(line)
            if line.startswith("[I] Scan usb device"):
                self.scans += 1
            if line.startswith("usbscan: watching"):
                self.listening.set()

    def changes(self, count):
        """The next count JSON lines."""
        got = []
        deadline = time.monotonic() + WAIT
        while len(got) < count:
            try:
                got.append(json.loads(self.lines.get(timeout=max(0.0, deadline - time.monotonic()))))
            except queue.Empty:
                fail("waited for %d change lines, got %s" % (count, [c["change"] for c in got]))
                break
        return got

    def stop(self):
        self.process.terminate()
        try:
            code = self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = "none (killed)"
        if code != 0:
            fail("usbscan ended with %s after SIGTERM, not 0" % code)


def expect(changes, wanted):
    got = [(c["change"], c["portKey"]) for c in changes]
    if got != wanted:
        fail("changes %s, expected %s" % (got, wanted))


def machine():
    testbed = UMockdev.Testbed.new()
    controller = testbed.add_device("pci", "0000:00:14.0", None, ["class", "0x0c0330"],
                                    ["DRIVER", "xhci_hcd"])
    root = usb_device(testbed, "usb1", controller, 1, "1d6b", "0002", hub_ports=4, text="xHCI Host Controller")
    return testbed, root


def watch_session():
    testbed, root = machine()
    # A settle time well above what the testbed's calls take on a busy
    # machine (a second was seen to split the hub's removal in two under a
    # loaded parallel build), so that each step is one burst.
    watch = Watch(testbed, "--watch", "--json", "--settle", "2000")
    first = watch.changes(1)
    if first and first[0]["change"] != "scan":
        fail("the first line is not the scan: %s" % first[0])
    scans = watch.scans

    # A hub arrives; then a board on its port 2, not configured yet.
    hub = usb_device(testbed, "1-1", root, 2, "05e3", "0610", hub_ports=4, text="USB2.0 Hub")
    expect(watch.changes(1), [("hub-arrived", "1-1")])
    board = usb_device(testbed, "1-1.2", hub, 3, "5a17", "c003", config="")
    [unconfigured] = watch.changes(1) or [{}]
    expect([unconfigured], [("device-arrived", "1-1.2")])
    if unconfigured.get("type") != "USB_TYPE_ERROR":
        fail("an unconfigured board is %s, not an error port" % unconfigured.get("type"))

    # It is configured: the kernel announces a change of the device.
    testbed.set_attribute(board, "bConfigurationValue", "1")
    testbed.uevent(board, "change")
    [configured] = watch.changes(1) or [{}]
    expect([configured], [("burn-changed", "1-1.2")])
    if not configured.get("location", "").endswith("/P0/P0/P1") or configured.get("portNumber") != 2:
        fail("the board's place is %s, port %s" % (configured.get("location"), configured.get("portNumber")))
    if configured.get("devicePath") != "/dev/bus/usb/001/003" or configured.get("parentHubNumber") != 2:
        fail("the board's device path or parent hub is wrong: %s" % configured)

    # A burst: a second board and a run of events for the first, all
    # within the settle time, give one rescan.
    scans = watch.scans
    second = usb_device(testbed, "1-1.4", hub, 4, "5a17", "c003")
    for _ in range(5):
        testbed.uevent(board, "change")
    expect(watch.changes(1), [("burn-arrived", "1-1.4")])
    time.sleep(3.0)
    if watch.scans != scans + 1:
        fail("a burst of events gave %d rescans, not 1" % (watch.scans - scans))

    # The hub is unplugged with both boards at once.
    # The testbed removes without a word, so its script announces each
    # removal as the kernel would, just before the files go.
    for device in (board, second, hub):
        testbed.uevent(device, "remove")
        testbed.remove_device(device)
    left = watch.changes(3)
    expect(left, [("hub-left", "1-1"), ("burn-left", "1-1.2"), ("burn-left", "1-1.4")])
    if left and left[0].get("below") != {"burnDevices": 2, "otherDevices": 0, "hubs": 0}:
        fail("the hub's line says %s below it" % left[0].get("below"))

    # Idle: no event, no rescan.
    scans = watch.scans
    time.sleep(1.5)
    if watch.scans != scans:
        fail("%d rescans without an event" % (watch.scans - scans))
    watch.stop()


def wait_session():
    testbed, root = machine()
    env = dict(os.environ, UMOCKDEV_DIR=testbed.get_root_dir())
    process = subprocess.Popen([usbscan, "--events=" + events, "--wait", "2", "--burn-only", "--settle", "100",
                                "--timeout", "30"], env=env, stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    hub = usb_device(testbed, "1-1", root, 2, "05e3", "0610", hub_ports=4)
    usb_device(testbed, "1-1.1", hub, 3, "5a17", "c003")
    time.sleep(0.8)
    if process.poll() is not None:
        fail("--wait 2 returned with one board present")
    usb_device(testbed, "1-1.3", hub, 4, "5a17", "c003")
    try:
        out, _ = process.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        fail("--wait 2 did not return after the second board arrived")
        return
    if process.returncode != 0 or len(out.splitlines()) != 2:
        fail("--wait 2 ended with %s and printed %r" % (process.returncode, out))


watch_session()
wait_session()
if failures:
    sys.exit(1)
print("ok: %s events" % events)
