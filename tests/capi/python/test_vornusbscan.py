"""The Python package against the built C library (VORNUSBSCAN_LIBRARY):
its trees are usbscan's (VORN_USBSCAN), its refusals and its lifetimes."""

import os
import shutil
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import trees  # noqa: E402
import vornusbscan  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
STATION = os.path.join(SOURCE, "examples", "burn-station.json")
MALFORMED = os.path.join(SOURCE, "tests", "usbscan", "topologies", "malformed.json")


def document(topology):
    """What the C host writes, from the Python package."""
    def node(n):
        return {
            "type": int(n.type), "name": n.name, "location": n.location, "devicePath": n.device_path,
            "portKey": n.port_key, "shortKey": n.short_key, "hubNumber": n.hub_number,
            "parentHubNumber": n.parent_hub_number, "parentHubPath": n.parent_hub_path,
            "portNumber": n.port_number, "portIndex": n.port_index, "flags": n.flags,
            "vendorId": -1 if n.vendor_id is None else n.vendor_id,
            "productId": -1 if n.product_id is None else n.product_id,
            "hardwareId": n.hardware_id, "manufacturer": n.manufacturer, "product": n.product,
            "serialNumber": n.serial_number, "classGuid": n.class_guid, "cause": int(n.cause),
            "causeDetail": n.cause_detail, "causeText": n.cause_text,
            "state": -1 if n.state is None else int(n.state),
            "linkSpeedKbps": n.link_speed_kbps or 0, "children": [node(c) for c in n.children],
        }
    try:
        with vornusbscan.scan(topology=topology) as s:
            return {"topology": topology, "status": int(s.status), "hubCount": s.hub_count, "root": node(s.root),
                    "burnDevices": [{"portKey": p.port_key, "location": p.location} for p in s.burn_devices]}
    except vornusbscan.ScanError as error:
        return {"topology": topology, "status": int(error.status)}


def test_trees_are_usbscans():
    files = trees.topologies([os.path.join(SOURCE, "examples"), os.path.join(SOURCE, "tests", "usbscan", "topologies")])
    assert len(files) > 10
    failures = trees.compare_all(os.environ["VORN_USBSCAN"], [document(f) for f in files])
    assert failures == []


def test_texts_and_paths_beyond_the_western_code_page(tmp_path):
    station = tmp_path / "ステーション"
    station.mkdir()
    shutil.copy(os.path.join(SOURCE, "tests", "capi", "topologies", "beyond-code-page.json"), station / "st.json")
    with vornusbscan.scan(topology=str(station / "st.json")) as s:
        (port,) = s.burn_devices
        assert (port.manufacturer, port.product, port.serial_number) == ("Завод Ёлка", "USB 串行设备 café", "Ёлка-01")
        assert port.location.startswith("Contrôleur hôte USB — 主机控制器/")


def pe_file(path, machine):
    """A file with the DOS and PE headers' first fields, for the machine."""
    head = bytearray(64)
    head[:2] = b"MZ"
    head[60:64] = (64).to_bytes(4, "little")
    path.write_bytes(bytes(head) + b"PE\0\0" + machine.to_bytes(2, "little") + bytes(32))


@pytest.mark.parametrize("files, bits, picked, refusal", [
    # (file below the folder, its machine), the process's bitness, the file picked, or words of the refusal
    ([("x64/vornusbscan.dll", 0x8664), ("vornusbscan.dll", 0x014C)], 64, "x64/vornusbscan.dll", None),
    ([("x64/vornusbscan.dll", 0x8664), ("vornusbscan.dll", 0x014C)], 32, "vornusbscan.dll", None),
    ([("x86/vornusbscan.dll", 0x014C), ("vornusbscan.dll", 0x8664)], 32, "x86/vornusbscan.dll", None),
    ([("vornusbscan.dll", 0x014C)], 64, None, "vornusbscan.dll is 32-bit"),
    ([("vornusbscan.dll", 0xAA64)], 64, None, "no x86 or x86-64 DLL"),
    ([], 64, None, None),
], ids=["64-bit below x64", "32-bit beside it", "32-bit below x86", "only the 32-bit one for a 64-bit process",
        "an ARM64 DLL", "none at all"])
def test_the_dll_of_the_process_bitness(tmp_path, files, bits, picked, refusal):
    for name, machine in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        pe_file(tmp_path / name, machine)
    candidates = vornusbscan._windows_candidates([str(tmp_path)], bits)
    if refusal:
        with pytest.raises(OSError, match="this %d-bit Python: .*%s" % (bits, refusal)):
            vornusbscan._pick_windows(candidates, bits)
    else:
        expected = str(tmp_path / picked) if picked else None
        assert vornusbscan._pick_windows(candidates, bits) == expected


def test_a_scan_of_the_station():
    lines = []
    with vornusbscan.scan(topology=STATION, log=lambda level, line: lines.append((level, line))) as s:
        assert s.status == vornusbscan.Status.OK
        assert s.hub_count == 2
        assert s.root.type is vornusbscan.NodeType.ROOT and s.root.parent is None
        ports = s.burn_devices
        assert [p.port_key for p in ports] == ["ROOT_HUB30#4&2a6d1c3b&0&0-3.1", "ROOT_HUB30#4&2a6d1c3b&0&0-3.3"]
        for port in ports:
            assert port.type is vornusbscan.NodeType.BURN_DEVICE
            assert (port.vendor_id, port.product_id) == (0x5A17, 0xC003)
            hub = port.parent
            assert hub.type is vornusbscan.NodeType.HUB and hub.burn_device_attached
            assert hub.children[port.port_number - 1] == port
            assert port.parent_hub_number == hub.hub_number
        assert {ports[0], ports[0].parent.children[0]} == {ports[0]}
        assert "BURN_DEVICE" in repr(ports[0])
    assert lines[:2] == [(vornusbscan.LOG_INFO, "Scan usb device\n"), (vornusbscan.LOG_INFO, "Vorn scan Halvoren Device\n")]
    assert all(line.endswith("\n") for _, line in lines)
    assert all(isinstance(level, vornusbscan.LogLevel) for level, _ in lines)


def python_calls(topology, log=None):
    """The Python functions entered while scan() runs."""
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)
    sys.setprofile(profile)
    try:
        vornusbscan.scan(topology=topology, log=log).close()
    finally:
        sys.setprofile(None)
    return calls


def test_a_scan_without_a_log_calls_no_python_per_line():
    # Python code run for each line the library logs takes the interpreter
    # lock once a line: threads that scan would queue for it. Without a
    # log the Python work is the same for a small and a large tree.
    station = os.path.join(SOURCE, "tests", "usbscan", "topologies", "station-40.json")
    lines = []
    assert len(python_calls(station, log=lambda level, line: lines.append(line))) > len(lines) > 100
    assert len(python_calls(station)) == len(python_calls(os.path.join(SOURCE, "examples", "minimal.json")))


@pytest.mark.parametrize("path", [MALFORMED, os.path.join(SOURCE, "examples", "missing.json"), SOURCE, ""])
def test_a_refused_topology_raises(path):
    with pytest.raises(vornusbscan.ScanError) as caught:
        vornusbscan.scan(topology=path)
    assert caught.value.status is vornusbscan.Status.ERROR_TOPOLOGY
    assert caught.value.text and path in caught.value.detail


def test_a_closed_scan_and_its_nodes_raise():
    s = vornusbscan.scan(topology=STATION)
    port = s.burn_devices[0]
    root = s.root
    s.close()
    s.close()
    assert s.closed and "closed" in repr(s) and "closed" in repr(port)
    for read in (lambda: port.name, lambda: port.children, lambda: root.parent, lambda: s.hub_count,
                 lambda: s.burn_devices, lambda: s.root):
        with pytest.raises(ValueError):
            read()


def test_a_path_with_a_null_byte_is_refused_before_it_is_cut():
    with pytest.raises(ValueError):
        vornusbscan.scan(topology=STATION + "\0.missing")


def test_the_log_callbacks_exception_comes_back():
    def log(level, line):
        raise KeyError("from the log")
    with pytest.raises(KeyError):
        vornusbscan.scan(topology=STATION, log=log)


def test_the_machine():
    with vornusbscan.scan() as s:
        assert s.status in (vornusbscan.Status.OK, vornusbscan.Status.ERROR_MODULE_PATH)
        assert s.root.type is vornusbscan.NodeType.ROOT
        assert all(c.type is vornusbscan.NodeType.HOST_CONTROLLER for c in s.root.children)
    assert vornusbscan.library_version().count(".") == 2
    assert vornusbscan.__version__ == vornusbscan.library_version()


def test_threads_scanning_and_reading_at_once_agree():
    expected = document(STATION)
    seen = [None] * 8

    def work(i):
        seen[i] = document(STATION)
    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [expected] * 8


def test_the_library_is_found_next_to_the_package(tmp_path):
    package = os.path.dirname(vornusbscan.__file__)
    shutil.copytree(package, tmp_path / "vornusbscan", ignore=shutil.ignore_patterns("__pycache__"))
    library = os.environ["VORNUSBSCAN_LIBRARY"]
    shutil.copy(library, tmp_path / "vornusbscan" / vornusbscan._library_names()[0])
    env = {k: v for k, v in os.environ.items() if k not in ("VORNUSBSCAN_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    done = subprocess.run([sys.executable, "-c", "import vornusbscan; print(vornusbscan._lib._name)"],
                          cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, check=True)
    assert done.stdout.decode().strip().startswith(str(tmp_path))


def test_a_library_path_too_long_to_read_still_scans(tmp_path):
    # The library reads its own path into 260 characters; from deeper down
    # it says so, and the scan is made all the same.
    folder = tmp_path
    while len(str(folder)) < 300:
        folder = folder / ("d" * 60)
    folder.mkdir(parents=True)
    library = folder / os.path.basename(os.environ["VORNUSBSCAN_LIBRARY"])
    shutil.copy(os.environ["VORNUSBSCAN_LIBRARY"], library)
    code = ("import vornusbscan, sys\n"
            "with vornusbscan.scan(topology=sys.argv[1]) as s:\n"
            "    print(int(s.status), s.hub_count, len(s.burn_devices))\n")
    env = dict(os.environ, VORNUSBSCAN_LIBRARY=str(library), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", code, STATION], env=env, stdout=subprocess.PIPE, check=True)
    assert done.stdout.decode().split() == [str(int(vornusbscan.Status.ERROR_MODULE_PATH)), "2", "2"]
