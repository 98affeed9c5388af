"""A host of the Python package as a type checker sees it: mypy --strict
must find nothing here (capi.PythonPackageTypes), so the package's hints
give a host the types it reads. Runs as well: it scans the topology given."""

import sys
from typing import List, Optional, Tuple

import vornusbscan
from vornusbscan import Cause, Event, EventKind, EventSource, LogLevel, Node, NodeType, Scan, ScanError, State, Status

lines: List[Tuple[LogLevel, str]] = []


def log(level: LogLevel, line: str) -> None:
    lines.append((level, line))


def ports(scan: Scan) -> List[Tuple[str, int, Optional[int], str]]:
    found: List[Tuple[str, int, Optional[int], str]] = []
    for port in scan.burn_devices:
        hub: Optional[Node] = port.parent
        found.append((port.port_key, port.port_number, port.vendor_id, hub.location if hub else ""))
    return found


def main() -> int:
    try:
        scan = vornusbscan.scan(topology=sys.argv[1], log=log)
    except ScanError as error:
        status = error.status
        print("no scan: %s %s %s" % (status, error.text, error.detail))
        return 1
    with scan:
        status2: Status = scan.status
        kinds: List[int] = [int(child.type) for child in scan.root.children]
        causes = [node.cause == Cause.NONE for node in scan.root.children]
        found = ports(scan)
        print(status2.name, kinds.count(NodeType.HOST_CONTROLLER), all(causes), found, scan.hub_count)
    # The watch's first event: the scan it starts from.
    with vornusbscan.watch(topology=sys.argv[1], events=EventSource.POLL, interval=0.5) as w:
        first: Optional[Event] = w.next(timeout=5)
        if first is not None:
            with first:
                kind: EventKind = first.kind
                before: "State | int | None" = first.state_before
                print(kind.name, before, first.change, first.node.type, len(first.scan.burn_devices), w.source != "")
    names: List[str] = [level.name for level, _ in lines]
    print(len(names), vornusbscan.library_version(), vornusbscan.__version__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
