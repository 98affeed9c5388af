"""Scans per second of the Python package at 1 and N threads.

    python3 bench/capi_threads.py TOPOLOGY [--threads 1,8] [--seconds 2] [--walk]

Each thread scans the topology file over and over, reads the burning-mode
devices' port keys (--walk: every node's facts instead, as a host that
shows the whole tree) and closes the scan. Prints one line per thread
count: threads, scans, seconds, scans per second.
"""

import argparse
import sys
import threading
import time

import vornusbscan


def walk(node):
    count = 1
    _ = (node.type, node.name, node.location, node.port_key, node.vendor_id, node.serial_number)
    for child in node.children:
        count += walk(child)
    return count


def run(topology, threads, seconds, whole_tree):
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def work(i):
        start.wait()
        while not stop.is_set():
            with vornusbscan.scan(topology=topology) as s:
                if whole_tree:
                    walk(s.root)
                else:
                    _ = [port.port_key for port in s.burn_devices]
            counts[i] += 1

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - began
    return sum(counts), elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("topology")
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--walk", action="store_true")
    args = parser.parse_args()
    for threads in (int(t) for t in args.threads.split(",")):
        scans, elapsed = run(args.topology, threads, args.seconds, args.walk)
        print("python %s threads=%d scans=%d seconds=%.2f scans_per_second=%.0f"
              % ("walk" if args.walk else "burn", threads, scans, elapsed, scans / elapsed))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
