"""VornUsbScanX3 for Python: where is every burning-mode device plugged in?

    import vornusbscan

    with vornusbscan.scan() as s:                 # this machine
        for port in s.burn_devices:
            print(port.port_key, port.serial_number)

    s = vornusbscan.scan(topology="examples/burn-station.json")   # a described one
    s.close()

A scan is a snapshot: reading it never touches the machine again. Its nodes
may be read from any thread until the scan is closed; a node of a closed
scan raises ValueError. Scans run in parallel threads: the C library runs
without the interpreter lock and calls back into Python for nothing.

Standard library only (ctypes) on the C library vornusbscan, found at
VORNUSBSCAN_LIBRARY if that is set, else inside this package (a wheel
carries it there), beside the prefix it was installed into (the .deb), or
through the system's loader.
"""

import asyncio
import ctypes
import enum
import os
import sys
import threading
from typing import Any, AsyncIterator, Callable, Iterator, List, Optional, Tuple, Union, cast

__all__ = ["scan", "Scan", "Node", "NodeType", "Cause", "State", "Status", "LogLevel", "ScanError",
           "watch", "Watch", "Event", "EventKind", "EventSource",
           "FLAG_BURN_DEVICE_ATTACHED", "LOG_INFO", "LOG_ERROR", "library_version"]

# The version of the package, which is that of the C library it comes with.
__version__ = "1.0.0"

FLAG_BURN_DEVICE_ATTACHED = 0x1


class LogLevel(enum.IntEnum):
    """The level of a log line."""
    INFO = 0
    ERROR = 2


LOG_INFO = LogLevel.INFO
LOG_ERROR = LogLevel.ERROR


class Status(enum.IntEnum):
    """The status of a scan call; ScanError.status and Scan.status."""
    OK = 0
    ERROR_INVALID_ARGUMENT = 1
    ERROR_NO_MEMORY = 2
    ERROR_TOPOLOGY = 3
    ERROR_MODULE_PATH = 4
    ERROR_INTERNAL = 5
    WATCH_TIMEOUT = 6
    WATCH_CLOSED = 7


class NodeType(enum.IntEnum):
    """What a node is: the values of the C++ interface's USB_DEVICE_TYPE."""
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
    """Why a port or hub is not what it seems; Node.cause_detail gives the
    error code or status that goes with it."""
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


class State(enum.IntEnum):
    """What a port holds, in usbscan's words (its --json "state")."""
    EMPTY = 0
    HUB = 1
    BURNING = 2
    NOT_BURNING = 3
    NOT_CONFIGURED = 4
    DEVICE = 5
    ERROR = 6
    UNREADABLE = 7


class EventSource(enum.IntEnum):
    """Where a Watch hears of changes (usbscan --events)."""
    AUTO = 0
    POLL = 1
    UDEV = 2
    KERNEL = 3
    WINDOWS = 4


class EventKind(enum.IntEnum):
    """What an Event is: one change at one port, or a whole scan."""
    CHANGE = 1
    SNAPSHOT = 2


class ScanError(Exception):
    """A scan that could not be made: .status (a Status where known) and
    .text, the library's words for it; .detail, what the library logged
    about it (the topology file's fault), or ""."""

    def __init__(self, status: int, text: str, detail: str = "") -> None:
        self.status: Union[Status, int]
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


def _pe_bits(path: str) -> Optional[int]:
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


def _windows_candidates(folders: List[str], bits: int) -> List[str]:
    """Where a process of that bitness looks: x64/ or x86/ below each folder
    first (the zip's bin/x64), then the folder itself."""
    below = "x64" if bits == 64 else "x86"
    return ([os.path.join(f, below, "vornusbscan.dll") for f in folders]
            + [os.path.join(f, "vornusbscan.dll") for f in folders])


def _pick_windows(paths: List[str], bits: int) -> Optional[str]:
    """The first of the paths that is a DLL of this bitness; None when none
    exists; an OSError naming what was found when none fits."""
    unfit: List[str] = []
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


def _process_bits() -> int:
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


# The scan calls release the interpreter lock while they run, so that
# threads scan in parallel. Every other call is over in nanoseconds and
# keeps the lock: handing it to another thread and taking it back around
# each one would cost more than the call, and with several threads reading
# trees every one of them would queue for the lock.
_quick = ctypes.PyDLL(getattr(_lib, "_name", None), handle=_lib._handle)


def _declare(name, restype, *argtypes, library=_quick):
    function = getattr(library, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_scan_machine = _declare("vornusb_scan_machine", ctypes.c_int, _LOG_FN, _p, ctypes.POINTER(_p), library=_lib)
_scan_topology = _declare("vornusb_scan_topology", ctypes.c_int, ctypes.c_char_p, _LOG_FN, _p,
                          ctypes.POINTER(_p), library=_lib)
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
_lines_new = _declare("vornusb_log_lines_new", _p, ctypes.c_int)
_lines_count = _declare("vornusb_log_lines_count", ctypes.c_size_t, _p)
_lines_level = _declare("vornusb_log_lines_level", ctypes.c_int32, _p, ctypes.c_size_t)
_lines_text = _declare("vornusb_log_lines_text", ctypes.c_char_p, _p, ctypes.c_size_t)
_lines_free = _declare("vornusb_log_lines_free", None, _p)
# The library's own log function, which keeps the lines inside the library:
# a scan calls no Python code, so it runs without the interpreter lock.
_keep = ctypes.cast(_lib.vornusb_log_keep, _LOG_FN)

# Node facts: property name, C function, result type.
_TEXTS = ["name", "location", "device_path", "port_key", "short_key", "parent_hub_path", "hardware_id", "manufacturer",
          "product", "serial_number", "class_guid", "cause_text"]
_NUMBERS = {"type": ctypes.c_int32, "hub_number": ctypes.c_int32, "parent_hub_number": ctypes.c_int32,
            "port_number": ctypes.c_int32, "port_index": ctypes.c_int32, "flags": ctypes.c_uint32,
            "vendor_id": ctypes.c_int32, "product_id": ctypes.c_int32, "cause": ctypes.c_int32,
            "cause_detail": ctypes.c_int32, "state": ctypes.c_int32, "link_speed_kbps": ctypes.c_int32}
_node_fn = {}
for _name in _TEXTS:
    _node_fn[_name] = _declare("vornusb_node_" + _name, ctypes.c_char_p, _p)
for _name, _ctype in _NUMBERS.items():
    _node_fn[_name] = _declare("vornusb_node_" + _name, _ctype, _p)


def library_version() -> str:
    """The C library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode("utf-8")


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


class Scan:
    """One scan: a snapshot of the tree. Close it (or use it in a with
    block) to free it; its nodes raise ValueError afterwards."""

    def __init__(self, handle: int, status: int, owner: Optional[int] = None, free: Any = None) -> None:
        self._handle: Optional[int] = handle
        # What close frees: the scan, or the watch event that holds it.
        self._owner = handle if owner is None else owner
        self._free = _scan_free if free is None else free
        self._lock = threading.RLock()
        self.status = Status(status)
        """Status.OK, or Status.ERROR_MODULE_PATH: the library could not
        read its own module path (the scan is whole all the same)."""

    def _use(self) -> int:
        if self._handle is None:
            raise ValueError("the scan is closed")
        return self._handle

    def close(self) -> None:
        """Frees the scan; closing it again does nothing."""
        with self._lock:
            if self._handle is not None:
                self._free(self._owner)
                self._handle = None

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._handle is None

    def __enter__(self) -> "Scan":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        free = getattr(self, "_free", None)
        # At the interpreter's exit the module may be gone before the scan.
        if handle is not None and free is not None:
            free(self._owner)
            self._handle = None

    @property
    def hub_count(self) -> int:
        """The number of root hubs and external hubs the scan numbered."""
        with self._lock:
            return _hub_count(self._use())

    @property
    def root(self) -> "Node":
        """The root (NodeType.ROOT); its children are the host controllers."""
        with self._lock:
            return Node(self, _root(self._use()))

    @property
    def burn_devices(self) -> Tuple["Node", ...]:
        """The ports holding a burning-mode device, in tree order."""
        with self._lock:
            handle = self._use()
            return tuple(Node(self, _burn_device(handle, i)) for i in range(_burn_count(handle)))

    def __repr__(self) -> str:
        if self.closed:
            return "<vornusbscan.Scan closed>"
        return "<vornusbscan.Scan %d hubs, %d burning-mode devices>" % (self.hub_count, len(self.burn_devices))


def _fact(name, convert, doc):
    function = _node_fn[name]

    def read(self):
        with self._scan._lock:
            self._scan._use()
            return convert(function(self._node))
    read.__name__ = name
    read.__doc__ = doc
    return property(read)


def _type(value: int) -> Union["NodeType", int]:
    try:
        return NodeType(value)
    except ValueError:
        return value


def _cause(value: int) -> Union["Cause", int]:
    try:
        return Cause(value)
    except ValueError:
        return value


def _known(value: int) -> Optional[int]:
    return None if value < 0 else value


def _state(value: int) -> Union["State", int, None]:
    if value < 0:
        return None
    try:
        return State(value)
    except ValueError:
        return value


def _speed(value: int) -> Optional[int]:
    return value if value > 0 else None


class Node:
    """A node of a scan: the root, a host controller, a root hub or a port
    (an external hub is the port it is on). The facts are those usbscan
    --json gives for it; texts are str, "" when unknown."""

    __slots__ = ("_scan", "_node")

    def __init__(self, scan: Scan, node: int) -> None:
        self._scan = scan
        self._node = node

    # The facts are properties; the annotations say what each gives.
    type: Union[NodeType, int] = _fact("type", _type, "NodeType (an int the enum lacks stays an int).")
    name: str = _fact("name", _text,
                      "A hub's symbolic name, a burning-mode device's hardware ID, a host controller's description.")
    location: str = _fact("location", _text, "The host controller's description, then /P and a port index per level.")
    device_path: str = _fact("device_path", _text,
                             "A hub's path; a burning-mode device's interface path (Linux: its device node).")
    port_key: str = _fact("port_key", _text, "A key for the port, unique on the machine and stable across scans.")
    short_key: str = _fact("short_key", _text,
                           "The port key with a root key no shell splits, as usbscan --hub takes it unquoted.")
    hub_number: int = _fact("hub_number", int, "A hub's own number; for a port, the last hub numbered before it.")
    parent_hub_number: int = _fact("parent_hub_number", int, "The own number of the hub the port is on.")
    parent_hub_path: str = _fact("parent_hub_path", _text, "The device path of the hub the port is on.")
    port_number: int = _fact("port_number", int, "The port's number as printed on its hub, from 1; 0 for no port.")
    port_index: int = _fact("port_index", int, "The port's index among its hub's ports, from 0.")
    flags: int = _fact("flags", int, "The flag word (FLAG_BURN_DEVICE_ATTACHED).")
    vendor_id: Optional[int] = _fact("vendor_id", _known, "idVendor of the device or hub on the port; None if unknown.")
    product_id: Optional[int] = _fact("product_id", _known,
                                      "idProduct of the device or hub on the port; None if unknown.")
    hardware_id: str = _fact("hardware_id", _text, "The first hardware ID of the device on the port.")
    manufacturer: str = _fact("manufacturer", _text, "What the device reports as its manufacturer.")
    product: str = _fact("product", _text, "What the device reports as its product.")
    serial_number: str = _fact("serial_number", _text, "What the device reports as its serial number.")
    class_guid: str = _fact("class_guid", _text, "The setup class GUID, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.")
    cause: Union[Cause, int] = _fact("cause", _cause, "Why the port or hub is not what it seems (Cause).")
    cause_detail: int = _fact("cause_detail", int, "The error code or status that goes with the cause.")
    cause_text: str = _fact("cause_text", _text,
                            "The cause for a person, as usbscan words it; \"\" without a cause.")
    state: Union[State, int, None] = _fact("state", _state,
                                           "What the port holds (State); None for the root and host controllers.")
    link_speed_kbps: Optional[int] = _fact("link_speed_kbps", _speed,
                                           "The link's speed in kbit/s; None when the platform told none.")

    @property
    def children(self) -> Tuple["Node", ...]:
        """The children in order; a hub's port with connection index i + 1 is child i."""
        with self._scan._lock:
            self._scan._use()
            return tuple(Node(self._scan, _child(self._node, i)) for i in range(_child_count(self._node)))

    @property
    def parent(self) -> Optional["Node"]:
        """The node above; None for the root."""
        with self._scan._lock:
            self._scan._use()
            parent = _parent(self._node)
            return Node(self._scan, parent) if parent else None

    @property
    def burn_device_attached(self) -> bool:
        """A hub with a burning-mode device directly on one of its ports."""
        return bool(self.flags & FLAG_BURN_DEVICE_ATTACHED)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Node) and other._scan is self._scan and other._node == self._node

    def __hash__(self) -> int:
        return hash((id(self._scan), self._node))

    def __repr__(self) -> str:
        if self._scan.closed:
            return "<vornusbscan.Node of a closed scan>"
        return "<vornusbscan.Node %s %s %r>" % (self.type.name if isinstance(self.type, NodeType) else self.type,
                                                self.port_key, self.location)


LogFunction = Callable[[LogLevel, str], Any]


def _path(topology: "Optional[Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]]") -> Optional[bytes]:
    # The C library takes UTF-8 on Windows, the file system's bytes elsewhere.
    if topology is None:
        return None
    path = os.fsencode(topology) if sys.platform != "win32" else os.fsdecode(topology).encode("utf-8")
    if b"\0" in path:
        raise ValueError("embedded null byte in the topology path")
    return path


def _level(value: int) -> LogLevel:
    # A level the enum lacks (a newer library's) stays the int it is.
    try:
        return LogLevel(value)
    except ValueError:
        return cast(LogLevel, value)


def scan(topology: "Optional[Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]]" = None,
         log: Optional[LogFunction] = None) -> Scan:
    """Scans the machine, or with topology the machine a topology file
    describes, and returns the Scan.

    log, when given, is called with (level, line) for every line the
    library logged (a LogLevel, the line with its line end), in order, once
    the scan is done: the library keeps the lines while it scans. Raises
    ScanError when no scan is made; an exception raised by log comes out of
    scan() (the scan is freed then)."""
    path = _path(topology)
    # Without a log only the errors are kept (a refusal's reason), and the
    # library does not even format the other lines.
    lines = _lines_new(LOG_INFO if log is not None else LOG_ERROR)
    if not lines:
        raise MemoryError("no memory for the scan's log lines")
    try:
        handle = _p()
        if path is None:
            status = _scan_machine(_keep, lines, ctypes.byref(handle))
        else:
            status = _scan_topology(path, _keep, lines, ctypes.byref(handle))
        result = Scan(handle.value, status) if handle.value else None
        kept: List[Tuple[LogLevel, str]] = [
            (_level(_lines_level(lines, i)), _text(_lines_text(lines, i))) for i in range(_lines_count(lines))]
    finally:
        _lines_free(lines)
    if log is not None:
        try:
            for level, text in kept:
                log(level, text)
        except BaseException:
            if result is not None:
                result.close()
            raise
    if result is None:
        detail = " ".join(text.strip() for level, text in kept if level == LOG_ERROR)
        raise ScanError(status, _text(_status_text(status)), detail)
    return result


_watch_open = _declare("vornusb_watch_open", ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int32,
                       ctypes.c_size_t, ctypes.POINTER(_p), library=_lib)
_watch_source = _declare("vornusb_watch_source", ctypes.c_char_p, _p)
# Waits: without the interpreter lock.
_watch_next = _declare("vornusb_watch_next", ctypes.c_int, _p, ctypes.c_int32, ctypes.POINTER(_p), library=_lib)
_watch_stop = _declare("vornusb_watch_stop", None, _p)
_watch_close = _declare("vornusb_watch_close", None, _p, library=_lib)
_event_kind = _declare("vornusb_event_kind", ctypes.c_int32, _p)
_event_change = _declare("vornusb_event_change", ctypes.c_char_p, _p)
_event_port_key = _declare("vornusb_event_port_key", ctypes.c_char_p, _p)
_event_state_before = _declare("vornusb_event_state_before", ctypes.c_int32, _p)
_event_state_after = _declare("vornusb_event_state_after", ctypes.c_int32, _p)
_event_under_hub = _declare("vornusb_event_under_hub", ctypes.c_char_p, _p)
_event_node = _declare("vornusb_event_node", _p, _p)
_event_scan = _declare("vornusb_event_scan", _p, _p)
_event_free = _declare("vornusb_event_free", None, _p)


class Event:
    """One event of a Watch: a change at one port (kind EventKind.CHANGE),
    or a whole scan (EventKind.SNAPSHOT: the first one, or one in place of
    more changes than the watch hands over one by one). Its node and scan
    are readable until close(); use it in a with block or close it."""

    def __init__(self, handle: int) -> None:
        self.kind = EventKind(_event_kind(handle))
        """EventKind.CHANGE or EventKind.SNAPSHOT."""
        self.change = _text(_event_change(handle))
        """As usbscan --watch --json names it: "burn-arrived", "hub-left", ...; "" for a snapshot."""
        self.port_key = _text(_event_port_key(handle))
        """The port's key; "" for a snapshot."""
        self.state_before = _state(_event_state_before(handle))
        """The port's State before the change; None where the port was not there."""
        self.state_after = _state(_event_state_after(handle))
        """The port's State after the change; None where the port is gone."""
        self.under_hub = _text(_event_under_hub(handle))
        """The key of the hub that arrived or left with the port, or ""."""
        self.scan = Scan(_event_scan(handle), Status.OK, owner=handle, free=_event_free)
        """The scan after the change (the snapshot); closed with the event."""
        self.node = Node(self.scan, _event_node(handle))
        """The port as it is now (as it was, for one that left); the root for a snapshot."""

    def close(self) -> None:
        """Frees the event with its scan; closing it again does nothing."""
        self.scan.close()

    def __enter__(self) -> "Event":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.kind == EventKind.SNAPSHOT:
            return "<vornusbscan.Event snapshot>"
        return "<vornusbscan.Event %s %s>" % (self.change, self.port_key)


_CLOSED = object()


class Watch:
    """A watch of the machine, or of a topology file: its events one at a
    time, as a blocking iterator (for event in w) or an asynchronous one
    (async for event in w). The first event is a snapshot of the scan it
    started from. close() ends every wait, in any thread, and the iterators
    with it. The C library waits and rescans inside next(); a host that reads
    slowly gets the net difference since its last event (a board that came
    and went in between is not seen), never a growing queue."""

    def __init__(self, topology: "Optional[Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]]" = None,
                 events: EventSource = EventSource.AUTO, interval: float = 1.0, max_changes: int = 0) -> None:
        path = _path(topology)
        interval_ms = int(round(interval * 1000))
        if interval_ms < 1 or interval_ms > 0x7FFFFFFF:
            raise ValueError("interval must be between 1 ms and 24 days")
        if max_changes < 0:
            raise ValueError("max_changes must not be negative")
        self._lock = threading.Condition()
        self._users = 0
        self._handle: Optional[int] = None
        handle = _p()
        status = _watch_open(int(events), path, interval_ms, max_changes, ctypes.byref(handle))
        if not handle.value:
            raise ScanError(status, _text(_status_text(status)))
        self._handle = handle.value
        self.source = _text(_watch_source(self._handle))
        """What it listens to, and why it polls where it does."""

    def next(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event: waits at most timeout seconds (None: without a
        limit). None when the time passed; raises StopIteration once the
        watch is closed."""
        event = self._next(timeout)
        if event is _CLOSED:
            raise StopIteration
        return cast(Optional[Event], event)

    def _next(self, timeout: Optional[float]) -> object:
        # _CLOSED rather than StopIteration, which no Future can carry.
        timeout_ms = -1 if timeout is None else max(0, min(int(timeout * 1000), 0x7FFFFFFF))
        with self._lock:
            if self._handle is None:
                return _CLOSED
            handle = self._handle
            self._users += 1
        try:
            event = _p()
            status = _watch_next(handle, timeout_ms, ctypes.byref(event))
        finally:
            with self._lock:
                self._users -= 1
                self._lock.notify_all()
        if status == Status.OK:
            return Event(cast(int, event.value))
        if status == Status.WATCH_TIMEOUT:
            return None
        if status == Status.WATCH_CLOSED:
            return _CLOSED
        raise ScanError(status, _text(_status_text(status)))

    def close(self) -> None:
        """Wakes every thread waiting in next() (their iterators end) and
        frees the watch; closing it again does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            # The threads inside the library leave it, then the watch goes.
            _watch_stop(handle)
            while self._users:
                self._lock.wait()
        _watch_close(handle)

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._handle is None

    def __iter__(self) -> Iterator[Event]:
        return self

    def __next__(self) -> Event:
        while True:
            event = self.next()
            if event is not None:
                return event

    def __aiter__(self) -> AsyncIterator[Event]:
        return self

    async def __anext__(self) -> Event:
        # The wait runs in the loop's default executor, in steps, so that a
        # cancelled task leaves no thread behind for longer than a step.
        loop = asyncio.get_running_loop()
        while True:
            event = await loop.run_in_executor(None, self._next, 0.25)
            if event is _CLOSED:
                raise StopAsyncIteration
            if event is not None:
                return cast(Event, event)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None and _watch_close is not None:
            _watch_close(handle)
            self._handle = None


def watch(topology: "Optional[Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]]" = None,
          events: EventSource = EventSource.AUTO, interval: float = 1.0, max_changes: int = 0) -> Watch:
    """Opens a Watch of the machine, or with topology of a topology file
    (rescanned when it is rewritten; with EventSource.POLL its size and time
    are compared every interval seconds). A machine's watch hears the
    system's device events (events), else rescans every interval seconds.
    max_changes: the most changes one rescan hands over one by one (0: the
    library's limit, 1024); more become one snapshot. Raises ScanError when
    the first scan cannot be made."""
    return Watch(topology, events, interval, max_changes)
