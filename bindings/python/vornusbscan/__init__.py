"""VornUsbScanX3 for Python: where is every burning-mode device plugged in?

    import vornusbscan

    with vornusbscan.scan() as s:                 # this machine
        for port in s.burn_devices:
            print(port.port_key, port.serial_number)

    s = vornusbscan.scan(topology="examples/burn-station.json")   # a described one
    s.close()

A scan is a snapshot: reading it never touches the machine again. Its nodes
may be read from any thread until the scan is closed; a node of a closed
scan raises ValueError. Standard library only (ctypes) on the C library
vornusbscan, found at VORNUSBSCAN_LIBRARY, next to this package, beside the
prefix it was installed into, or through the system's loader.
"""

import ctypes
import enum
import os
import sys
import threading

__all__ = ["scan", "Scan", "Node", "NodeType", "Cause", "Status", "ScanError",
           "FLAG_BURN_DEVICE_ATTACHED", "LOG_INFO", "LOG_ERROR", "library_version"]

FLAG_BURN_DEVICE_ATTACHED = 0x1
LOG_INFO = 0
LOG_ERROR = 2


class Status(enum.IntEnum):
    OK = 0
    ERROR_INVALID_ARGUMENT = 1
    ERROR_NO_MEMORY = 2
    ERROR_TOPOLOGY = 3
    ERROR_MODULE_PATH = 4
    ERROR_INTERNAL = 5


class NodeType(enum.IntEnum):
    UNCLASSIFIED = 0
    ROOT = 1
    NO_DEVICE = 2
    HOST_CONTROLLER = 3
    HUB = 4
    ROOT_HUB = 5
    BURN_DEVICE = 6
    OTHER_DEVICE = 7
    ERROR = 9


class Cause(enum.IntEnum):
    NONE = 0
    CONNECTION_UNREADABLE = 1
    CONNECTION_STATUS = 2
    DRIVER_KEY_UNREADABLE = 3
    HUB_NAME_UNREADABLE = 4
    NOT_CONFIGURED = 5
    HUB_OPEN_FAILED = 6
    HUB_INFO_UNREADABLE = 7
    HUB_NOT_SCANNED = 8
    DEVICE_LIST_UNAVAILABLE = 9
    DRIVER_KEY_UNCONVERTIBLE = 10
    DEVICE_NOT_FOUND = 11


class ScanError(Exception):
    """A scan that could not be made: .status (a Status where known) and
    .text, the library's words for it; .detail, what the library logged
    about it (the topology file's fault), or ""."""

    def __init__(self, status, text, detail=""):
        try:
            status = Status(status)
        except ValueError:
            pass
        self.status = status
        self.text = text
        self.detail = detail
        message = "%s (status %d)" % (text, int(status))
        if detail:
            message += ": " + detail
        super().__init__(message)


def _library_names():
    if sys.platform == "win32":
        return ["vornusbscan.dll"]
    if sys.platform == "darwin":
        return ["libvornusbscan.1.dylib", "libvornusbscan.dylib"]
    return ["libvornusbscan.so.1", "libvornusbscan.so"]


# The PE machine field of the DLLs this package can load, and their bitness.
_PE_MACHINES = {0x014C: 32, 0x8664: 64}


def _pe_bits(path):
    """32 or 64 for an x86 or x86-64 Windows DLL, None for any other file."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:2] != b"MZ":
                return None
            f.seek(int.from_bytes(head[60:64], "little"))
            pe = f.read(6)
    except OSError:
        return None
    if len(pe) < 6 or pe[:4] != b"PE\0\0":
        return None
    return _PE_MACHINES.get(int.from_bytes(pe[4:6], "little"))


def _windows_candidates(folders, bits):
    """Where a process of that bitness looks: x64/ or x86/ below each folder
    first (the zip's bin/x64), then the folder itself."""
    below = "x64" if bits == 64 else "x86"
    return ([os.path.join(f, below, "vornusbscan.dll") for f in folders]
            + [os.path.join(f, "vornusbscan.dll") for f in folders])


def _pick_windows(paths, bits):
    """The first of the paths that is a DLL of this bitness; None when none
    exists; an OSError naming what was found when none fits."""
    unfit = []
    for path in paths:
        if not os.path.exists(path):
            continue
        found = _pe_bits(path)
        if found == bits:
            return path
        unfit.append("%s is %s" % (path, "%d-bit" % found if found else "no x86 or x86-64 DLL"))
    if unfit:
        raise OSError("no vornusbscan.dll for this %d-bit Python: %s (the 32-bit library is bin/vornusbscan.dll, "
                      "the 64-bit one bin/x64/vornusbscan.dll; set VORNUSBSCAN_LIBRARY to the one that fits)"
                      % (bits, "; ".join(unfit)))
    return None


def _process_bits():
    return ctypes.sizeof(ctypes.c_void_p) * 8


def _load():
    explicit = os.environ.get("VORNUSBSCAN_LIBRARY")
    if explicit:
        if sys.platform == "win32":
            _pick_windows([explicit], _process_bits())
        return ctypes.CDLL(explicit)
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [here]
    try:
        from . import _installed  # written by the install: the library folder, relative to here
        folders.append(os.path.normpath(os.path.join(here, _installed.LIBRARY_DIR)))
    except ImportError:
        pass
    if sys.platform == "win32":
        path = _pick_windows(_windows_candidates(folders, _process_bits()), _process_bits())
        if path:
            return ctypes.CDLL(path)
    for folder in folders:
        for name in _library_names():
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return ctypes.CDLL(path)
    errors = []
    for name in _library_names():
        try:
            return ctypes.CDLL(name)
        except OSError as error:
            errors.append(str(error))
    raise OSError("the C library vornusbscan was not found (set VORNUSBSCAN_LIBRARY to its file): "
                  + "; ".join(errors))


_lib = _load()
_LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
_p = ctypes.c_void_p


def _declare(name, restype, *argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_scan_machine = _declare("vornusb_scan_machine", ctypes.c_int, _LOG_FN, _p, ctypes.POINTER(_p))
_scan_topology = _declare("vornusb_scan_topology", ctypes.c_int, ctypes.c_char_p, _LOG_FN, _p,
                          ctypes.POINTER(_p))
_scan_free = _declare("vornusb_scan_free", None, _p)
_status_text = _declare("vornusb_status_text", ctypes.c_char_p, ctypes.c_int)
_version = _declare("vornusb_version", ctypes.c_char_p)
_hub_count = _declare("vornusb_scan_hub_count", ctypes.c_int32, _p)
_root = _declare("vornusb_scan_root", _p, _p)
_burn_count = _declare("vornusb_scan_burn_device_count", ctypes.c_size_t, _p)
_burn_device = _declare("vornusb_scan_burn_device", _p, _p, ctypes.c_size_t)
_child_count = _declare("vornusb_node_child_count", ctypes.c_size_t, _p)
_child = _declare("vornusb_node_child", _p, _p, ctypes.c_size_t)
_parent = _declare("vornusb_node_parent", _p, _p)

# Node facts: property name, C function, result type.
_TEXTS = ["name", "location", "device_path", "port_key", "hardware_id", "manufacturer", "product",
          "serial_number", "class_guid"]
_NUMBERS = {"type": ctypes.c_int32, "hub_number": ctypes.c_int32, "parent_hub_number": ctypes.c_int32,
            "port_number": ctypes.c_int32, "port_index": ctypes.c_int32, "flags": ctypes.c_uint32,
            "vendor_id": ctypes.c_int32, "product_id": ctypes.c_int32, "cause": ctypes.c_int32,
            "cause_detail": ctypes.c_int32}
_node_fn = {}
for _name in _TEXTS:
    _node_fn[_name] = _declare("vornusb_node_" + _name, ctypes.c_char_p, _p)
for _name, _type in _NUMBERS.items():
    _node_fn[_name] = _declare("vornusb_node_" + _name, _type, _p)


def library_version():
    """The C library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode("utf-8")


def _text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


class Scan:
    """One scan: a snapshot of the tree. Close it (or use it in a with
    block) to free it; its nodes raise ValueError afterwards."""

    def __init__(self, handle, status):
        self._handle = handle
        self._lock = threading.RLock()
        # VORNUSB_OK, or ERROR_MODULE_PATH: the library could not read its
        # own module path (the scan is whole all the same).
        self.status = Status(status)

    def _use(self):
        if self._handle is None:
            raise ValueError("the scan is closed")
        return self._handle

    def close(self):
        with self._lock:
            if self._handle is not None:
                _scan_free(self._handle)
                self._handle = None

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        handle = getattr(self, "_handle", None)
        # At the interpreter's exit the module may be gone before the scan.
        if handle is not None and _scan_free is not None:
            _scan_free(handle)
            self._handle = None

    @property
    def hub_count(self):
        with self._lock:
            return _hub_count(self._use())

    @property
    def root(self):
        with self._lock:
            return Node(self, _root(self._use()))

    @property
    def burn_devices(self):
        """The ports holding a burning-mode device, in tree order."""
        with self._lock:
            handle = self._use()
            return tuple(Node(self, _burn_device(handle, i)) for i in range(_burn_count(handle)))

    def __repr__(self):
        if self.closed:
            return "<vornusbscan.Scan closed>"
        return "<vornusbscan.Scan %d hubs, %d burning-mode devices>" % (self.hub_count, len(self.burn_devices))


def _fact(name, convert):
    function = _node_fn[name]

    def read(self):
        with self._scan._lock:
            self._scan._use()
            return convert(function(self._node))
    read.__name__ = name
    return property(read)


def _type(value):
    try:
        return NodeType(value)
    except ValueError:
        return value


def _cause(value):
    try:
        return Cause(value)
    except ValueError:
        return value


def _known(value):
    return None if value < 0 else value


class Node:
    """A node of a scan: the root, a host controller, a root hub or a port
    (an external hub is the port it is on). The facts are those usbscan
    --json gives for it; texts are str, "" when unknown."""

    __slots__ = ("_scan", "_node")

    def __init__(self, scan, node):
        self._scan = scan
        self._node = node

    type = _fact("type", _type)
    name = _fact("name", _text)
    location = _fact("location", _text)
    device_path = _fact("device_path", _text)
    port_key = _fact("port_key", _text)
    hub_number = _fact("hub_number", int)
    parent_hub_number = _fact("parent_hub_number", int)
    port_number = _fact("port_number", int)
    port_index = _fact("port_index", int)
    flags = _fact("flags", int)
    vendor_id = _fact("vendor_id", _known)
    product_id = _fact("product_id", _known)
    hardware_id = _fact("hardware_id", _text)
    manufacturer = _fact("manufacturer", _text)
    product = _fact("product", _text)
    serial_number = _fact("serial_number", _text)
    class_guid = _fact("class_guid", _text)
    cause = _fact("cause", _cause)
    cause_detail = _fact("cause_detail", int)

    @property
    def children(self):
        with self._scan._lock:
            self._scan._use()
            return tuple(Node(self._scan, _child(self._node, i)) for i in range(_child_count(self._node)))

    @property
    def parent(self):
        with self._scan._lock:
            self._scan._use()
            parent = _parent(self._node)
            return Node(self._scan, parent) if parent else None

    @property
    def burn_device_attached(self):
        """A hub with a burning-mode device directly on one of its ports."""
        return bool(self.flags & FLAG_BURN_DEVICE_ATTACHED)

    def __eq__(self, other):
        return isinstance(other, Node) and other._scan is self._scan and other._node == self._node

    def __hash__(self):
        return hash((id(self._scan), self._node))

    def __repr__(self):
        if self._scan.closed:
            return "<vornusbscan.Node of a closed scan>"
        return "<vornusbscan.Node %s %s %r>" % (self.type.name if isinstance(self.type, NodeType) else self.type,
                                                self.port_key, self.location)


def scan(topology=None, log=None):
    """Scans the machine, or with topology the machine a topology file
    describes, and returns the Scan. log, when given, is called with
    (level, line) for every line the library logs (LOG_INFO or LOG_ERROR,
    the line with its line end). Raises ScanError when no scan is made; an
    exception raised by log is raised again once the scan is done."""
    lines = []
    raised = []

    def on_line(_context, level, line):
        text = _text(line)
        lines.append((level, text))
        if log is not None and not raised:
            try:
                log(level, text)
            except BaseException as error:  # handed back after the scan
                raised.append(error)

    path = None
    if topology is not None:
        path = os.fsencode(topology) if sys.platform != "win32" else os.fspath(topology).encode("utf-8")
        if b"\0" in path:
            raise ValueError("embedded null byte in the topology path")
    callback = _LOG_FN(on_line)
    handle = _p()
    if path is None:
        status = _scan_machine(callback, None, ctypes.byref(handle))
    else:
        status = _scan_topology(path, callback, None, ctypes.byref(handle))
    result = Scan(handle.value, status) if handle.value else None
    if raised:
        if result is not None:
            result.close()
        raise raised[0]
    if result is None:
        detail = " ".join(text.strip() for level, text in lines if level == LOG_ERROR)
        raise ScanError(status, _text(_status_text(status)), detail)
    return result
