"""The trees the C interface's hosts write (C, C#, Python) held against
usbscan --json of the same topology, node for node.

A host writes, per topology, {"topology", "status", "hubCount", "root",
"burnDevices"}: the whole tree from the root with every fact of a node (see
tree_host.c). usbscan shows the root hubs it reaches through the hub map;
each of them must be the host's root hub in the same place, and every host
controller's location usbscan's hostController.

As a program: trees.py USBSCAN [--emulator PROGRAM] [--expect-text TEXT]...
-- HOST-COMMAND... runs the host once with every topology of the topology
folders given in VORN_TOPOLOGY_DIRS (separated by the path separator) and
compares. Each TEXT must be some node's manufacturer, product or serial in
the host's trees, exactly: usbscan and a host that both lose a character
agree with each other, and only this sees it.
"""

import json
import os
import subprocess
import sys

# usbscan's cause and state names by the C interface's numbers, from the
# document's schema, which lists them in the station's table order (the
# test StationTables holds the schema, the C header and the bindings to
# that table): the causes from 1 (0 is null there), the states from 0.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "usbscan.schema.json"),
          encoding="utf-8") as _schema_file:
    _DEFS = json.load(_schema_file)["$defs"]
CAUSES = {name: i + 1 for i, name in enumerate(_DEFS["cause"]["oneOf"][1]["properties"]["code"]["enum"])
          if name != "unknown"}
STATES = {name: i for i, name in enumerate(_DEFS["state"]["enum"])}
# usbscan's exit status for a topology file it refuses, and the library's.
USBSCAN_BAD_TOPOLOGY = 3
VORNUSB_ERROR_TOPOLOGY = 3


def topologies(dirs=None):
    """Every topology file of the folders (sorted), watch steps included."""
    if dirs is None:
        dirs = [d for d in os.environ.get("VORN_TOPOLOGY_DIRS", "").split(os.pathsep) if d]
    found = []
    for top in dirs:
        for folder, _, files in os.walk(top):
            found += [os.path.join(folder, f) for f in files if f.endswith(".json")]
    return sorted(found)


def run_usbscan(usbscan, topology, emulator=()):
    """(exit status, document) of usbscan --json on a topology."""
    for attempt in range(3):
        done = subprocess.run(list(emulator) + [usbscan, "--json", "--topology", topology],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        # usbscan --json never exits 1 (that status is --burn-only's and
        # --require's); under an emulator a 1 with nothing on standard
        # output is Wine failing to start the program on a loaded machine,
        # so it is tried again, and told when it stays.
        if not (emulator and done.returncode == 1 and not done.stdout):
            break
        print("%s: the emulator exited with 1 (try %d): %s"
              % (topology, attempt + 1, done.stderr.decode("utf-8", "replace").strip()), file=sys.stderr)
    doc = json.loads(done.stdout.decode("utf-8")) if done.returncode == 0 else None
    return done.returncode, doc


def usbscan_node(node):
    """A node of usbscan's tree in the hosts' terms."""
    cause = node["cause"]
    return {
        "type": node["typeValue"], "name": node["name"], "location": node["location"],
        "devicePath": node["devicePath"], "portKey": node["portKey"], "shortKey": node["shortKey"],
        "hubNumber": node["hubNumber"], "parentHubNumber": node["parentHubNumber"],
        "parentHubPath": node["parentHubPath"],
        "portNumber": node["portNumber"], "portIndex": node["portIndex"], "flags": node["flags"],
        "vendorId": -1 if node["vendorId"] is None else node["vendorId"],
        "productId": -1 if node["productId"] is None else node["productId"],
        "hardwareId": node["hardwareId"], "manufacturer": node["manufacturer"],
        "product": node["product"], "serialNumber": node["serial"], "classGuid": node["classGuid"],
        "cause": 0 if cause is None else CAUSES[cause["code"]],
        "causeDetail": 0 if cause is None else cause["detail"],
        "causeText": "" if cause is None else cause["text"],
        "state": STATES[node["state"]],
        "linkSpeedKbps": node["linkSpeedKbps"] or 0,
        "children": [usbscan_node(child) for child in node["children"]],
    }


def differences(expected, got, where):
    """What differs between two nodes, as lines naming the node."""
    out = []
    for key in expected:
        if key == "children":
            continue
        if got.get(key) != expected[key]:
            out.append("%s: %s is %r, usbscan says %r" % (where, key, got.get(key), expected[key]))
    kids, got_kids = expected["children"], got.get("children", [])
    if len(kids) != len(got_kids):
        out.append("%s: %d children, usbscan says %d" % (where, len(got_kids), len(kids)))
    for i, (a, b) in enumerate(zip(kids, got_kids)):
        out += differences(a, b, "%s/%d" % (where, i))
    return out


def count_hubs(node, depth=0):
    """Root hubs and hubs in a host's tree."""
    own = 1 if node["type"] in (4, 5) else 0
    if depth > 96:
        return own
    return own + sum(count_hubs(child, depth + 1) for child in node.get("children", []))


def compare(status, doc, host):
    """What differs between usbscan's (exit status, document) and a host's
    document of the same topology; [] when they agree."""
    if status == USBSCAN_BAD_TOPOLOGY:
        if host.get("status") != VORNUSB_ERROR_TOPOLOGY:
            return ["usbscan refuses the file, the host's status is %r" % host.get("status")]
        return []
    if status != 0:
        return ["usbscan exited with %d" % status]
    if host.get("status") != 0:
        return ["the host's status is %r" % host.get("status")]
    out = []
    if host["hubCount"] != doc["hubCount"]:
        out.append("hubCount %r, usbscan says %r" % (host["hubCount"], doc["hubCount"]))
    root = host["root"]
    if root["type"] != 1:
        out.append("the root's type is %r" % root["type"])
    # One rule for both: the root hubs the hub map reaches, each with a key;
    # a root hub the map does not hold is left out with what is below it,
    # and its hubs are the ones usbscan counts as not shown.
    shown = []
    for controller in root["children"]:
        if controller["type"] != 3:
            out.append("a child of the root has type %r" % controller["type"])
        for hub in controller["children"]:
            if not hub["portKey"]:
                out.append("%s: a root hub without a port key" % hub["location"])
            shown.append((controller, hub))
    hubs = count_hubs(root)
    if host["hubCount"] - hubs != doc["hubsNotShown"]:
        out.append("%d of %d hubs in the tree, usbscan shows all but %d"
                   % (hubs, host["hubCount"], doc["hubsNotShown"]))
    if len(shown) != len(doc["tree"]):
        out.append("%d root hubs, usbscan shows %d" % (len(shown), len(doc["tree"])))
    for i, (entry, (controller, hub)) in enumerate(zip(doc["tree"], shown)):
        if controller["location"] != entry["hostController"]:
            out.append("root hub %d: host controller %r, usbscan says %r"
                       % (i, controller["location"], entry["hostController"]))
        out += differences(usbscan_node(entry), hub, "root hub %d" % i)
    burn = [(d["portKey"], d["location"]) for d in host["burnDevices"]]
    if any(not key for key, _ in burn):
        out.append("a burning-mode device without a port key")
    expected = [(d["portKey"], d["location"]) for d in doc["burnDevices"]]
    if burn != expected:
        out.append("burning-mode devices %r, usbscan says %r" % (burn, expected))
    return out


def compare_all(usbscan, documents, emulator=()):
    """Every host document against usbscan; the failures as text lines."""
    failures = []
    for host in documents:
        status, doc = run_usbscan(usbscan, host["topology"], emulator)
        failures += ["%s: %s" % (host["topology"], line) for line in compare(status, doc, host)]
    return failures


def node_texts(node):
    """Every manufacturer, product and serial of a host's tree."""
    texts = {node.get("manufacturer"), node.get("product"), node.get("serialNumber")}
    for child in node.get("children", []):
        texts |= node_texts(child)
    return texts


def missing_texts(documents, expected):
    """The expected texts that no node of the documents carries."""
    found = set()
    for doc in documents:
        if "root" in doc:
            found |= node_texts(doc["root"])
    return [text for text in expected if text not in found]


def main(argv):
    usbscan = argv[1]
    rest = argv[2:]
    emulator = []
    expected_texts = []
    while rest[:1] in (["--emulator"], ["--expect-text"]):
        if rest[0] == "--emulator":
            emulator = [rest[1]]
        else:
            expected_texts.append(rest[1])
        rest = rest[2:]
    if rest[:1] == ["--"]:
        rest = rest[1:]
    files = topologies()
    if not files:
        print("no topology files (VORN_TOPOLOGY_DIRS)", file=sys.stderr)
        return 1
    done = subprocess.run(emulator + rest + files, stdout=subprocess.PIPE, check=False)
    if done.returncode != 0:
        print("the host exited with %d" % done.returncode, file=sys.stderr)
        return 1
    documents = json.loads(done.stdout.decode("utf-8"))
    if [d["topology"] for d in documents] != files:
        print("the host did not write one document per topology", file=sys.stderr)
        return 1
    failures = compare_all(usbscan, documents, emulator)
    failures += ["no node carries %r" % text for text in missing_texts(documents, expected_texts)]
    for line in failures:
        print(line, file=sys.stderr)
    print("%d topologies, %d differences" % (len(files), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
