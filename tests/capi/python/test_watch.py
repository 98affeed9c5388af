"""The Python package's Watch on a topology file rewritten step by step:
the blocking iterator and the asyncio one see usbscan --watch's changes, a
close from another thread ends a waiting iterator, and a host that reads
slowly gets one snapshot in place of more changes than it allows."""

import asyncio
import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import vornusbscan  # noqa: E402
from vornusbscan import EventKind, State  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
STEPS = os.path.join(SOURCE, "tests", "usbscan", "topologies", "watch")
ROOT = "ROOT_HUB30#4&2a6d1c3b&0&0"


def become(path, step):
    """Rewrites the watched file as a tool does: beside it, then renamed over it."""
    shutil.copy(os.path.join(STEPS, step), str(path) + ".new")
    os.replace(str(path) + ".new", path)


def watched(tmp_path):
    path = tmp_path / "station.json"
    become(path, "0-idle.json")
    return path


def test_the_iterator_sees_each_change(tmp_path):
    path = watched(tmp_path)
    with vornusbscan.watch(topology=path) as w:
        assert "station.json" in w.source
        events = iter(w)
        with next(events) as first:
            assert first.kind == EventKind.SNAPSHOT and first.scan.burn_devices == ()
        become(path, "3-second-board.json")
        seen = []
        for _ in range(3):
            with next(events) as e:
                assert e.kind == EventKind.CHANGE and e.node.port_key == e.port_key
                seen.append((e.change, e.port_key, e.state_before, e.state_after))
        assert seen == [("burn-arrived", ROOT + "-1.2", State.EMPTY, State.BURNING),
                        ("burn-arrived", ROOT + "-1.4", State.EMPTY, State.BURNING),
                        ("device-arrived", ROOT + "-2", State.EMPTY, State.DEVICE)]
        assert w.next(timeout=0.3) is None


def test_the_asyncio_iterator_sees_a_change_and_ends_with_close(tmp_path):
    path = watched(tmp_path)

    async def run():
        w = vornusbscan.watch(topology=path)
        kinds = []
        async for e in w:
            with e:
                kinds.append((e.kind, e.change, e.port_key))
                if e.kind == EventKind.SNAPSHOT:
                    become(path, "6-board-left.json")
                else:
                    # The iterator ends once the watch is closed.
                    threading.Timer(0.1, w.close).start()
        return kinds

    kinds = asyncio.run(asyncio.wait_for(run(), 30))
    assert kinds[0][0] == EventKind.SNAPSHOT
    assert kinds[1:] == [(EventKind.CHANGE, "burn-arrived", ROOT + "-1.4")]


def test_close_ends_a_waiting_iterator_in_another_thread(tmp_path):
    w = vornusbscan.watch(topology=watched(tmp_path), interval=3600)
    w.next().close()
    ended = []

    def reader():
        for e in w:
            e.close()
        ended.append(True)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.1)
    assert ended == []
    w.close()
    for t in threads:
        t.join(10)
    assert ended == [True] * 3
    assert w.closed
    try:
        w.next(0)
    except StopIteration:
        pass
    else:
        raise AssertionError("a closed watch gave an event")


def test_a_slow_reader_gets_one_snapshot(tmp_path):
    path = watched(tmp_path)
    with vornusbscan.watch(topology=path, max_changes=2) as w:
        w.next().close()
        for step in ["1-unconfigured.json", "2-configured.json", "3-second-board.json", "5-hub-back.json"]:
            become(path, step)
            time.sleep(0.03)
        with w.next(timeout=10) as e:
            assert e.kind == EventKind.SNAPSHOT
            assert [p.port_key for p in e.scan.burn_devices] == [ROOT + "-1.2", ROOT + "-1.4"]
        assert w.next(timeout=0.3) is None


def test_a_refused_topology_raises(tmp_path):
    try:
        vornusbscan.watch(topology=tmp_path / "missing.json")
    except vornusbscan.ScanError as error:
        assert error.status == vornusbscan.Status.ERROR_TOPOLOGY
    else:
        raise AssertionError("no ScanError")
