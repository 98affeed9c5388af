"""usbscan.exe through its real imports, held to usbscan.exe on the file.

For every topology file: usbscan.exe --json with the harness's setupapi.dll
beside it (VORN_HARNESS_TOPOLOGY names the file; usbscan's own Windows
platform scans it through the rewritten import slots) must write the same
document as usbscan.exe --json --topology FILE (the simulated platform
straight), the log included; and nothing may be left open.

What a hub tells of itself beside its name, a link speed beyond the
connection's Speed code and the names of a hardware database are left out
of both: the simulated platform answers them straight, the Windows backend
reads only what Windows keeps (src/sim/windows_view.h is the same view).

As a program: usbscan_imports.py EMULATOR USBSCAN SETUPAPI WORK SOURCE...
"""

import json
import os
import shutil
import subprocess
import sys

HUB_TYPES = (4, 5)
NOT_READ = ("linkSpeedKbps", "vendorName", "modelName")
HUB_OWN = ("vendorId", "productId", "manufacturer", "product", "serial")


def masked(value):
    """The document with what the Windows backend does not read taken out."""
    if isinstance(value, list):
        return [masked(item) for item in value]
    if not isinstance(value, dict):
        return value
    out = {}
    hub = value.get("typeValue") in HUB_TYPES
    for key, item in value.items():
        if key in NOT_READ or (hub and key in HUB_OWN):
            continue
        out[key] = masked(item)
    return out


def topologies(sources):
    found = []
    for top in sources:
        for folder, _, files in os.walk(top):
            found += [os.path.join(folder, f) for f in files if f.endswith(".json")]
    return sorted(found)


def main(argv):
    emulator, usbscan, setupapi, work = argv[1:5]
    os.makedirs(work, exist_ok=True)
    program = os.path.join(work, os.path.basename(usbscan))
    shutil.copy(usbscan, program)
    shutil.copy(setupapi, os.path.join(work, "setupapi.dll"))
    failures, compared = [], 0
    for topology in topologies(argv[5:]):
        reference = subprocess.run([emulator, program, "--json", "--topology", topology],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if reference.returncode != 0:
            continue  # refused files, and scans that fail, are the usbscan tests' business
        env = dict(os.environ, VORN_HARNESS_TOPOLOGY=os.path.abspath(topology), WINEDLLOVERRIDES="setupapi=n,b")
        served = subprocess.run([emulator, program, "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, check=False)
        compared += 1
        said = [line for line in served.stderr.decode("utf-8", "replace").splitlines() if line.startswith("harness:")]
        if served.returncode != 0 or said:
            failures.append("%s: exit %d %s" % (topology, served.returncode, " ".join(said)))
            continue
        expected = masked(json.loads(reference.stdout.decode("utf-8")))
        got = masked(json.loads(served.stdout.decode("utf-8")))
        if got != expected:
            failures.append("%s: the documents differ\n  through the imports: %s\n  of the file:         %s"
                            % (topology, json.dumps(got)[:2000], json.dumps(expected)[:2000]))
    for line in failures:
        print(line, file=sys.stderr)
    print("%d topologies through usbscan.exe's imports, %d failed" % (compared, len(failures)))
    return 1 if failures or compared == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
