"""The wheel of the Python package as a user gets it: built from the library
of this build (packaging/python/make_wheel.py), its contents and tags
checked, and with --venv installed by pip into a fresh virtual environment
of this interpreter, where it must scan with no other step and no
variable: every topology as the package in the source tree scans it with
the library set by hand, and with --umockdev the emulated machine as the
topology file that describes it.

    wheel.py LIBRARY WORK_DIR PLATFORM VERSION [--venv TOPOLOGY_DIR...]
             [--umockdev UMOCKDEV_RUN MACHINE.umockdev MACHINE.json]

The in-tree package is imported from PYTHONPATH with VORNUSBSCAN_LIBRARY.
"""

import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import zipfile

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# What a wheel's scan of a topology gives, as JSON: every fact of every node
# (each public property of Node but its links), so the wheel's package and
# the source tree's are held against each other on all of them.
DOCUMENT = r'''
import json, sys
import vornusbscan

FACTS = sorted(name for name in dir(vornusbscan.Node)
               if isinstance(getattr(vornusbscan.Node, name), property) and name not in ("children", "parent"))

def node(n):
    facts = {name: getattr(n, name) for name in FACTS}
    facts = {k: (int(v) if isinstance(v, int) else v) for k, v in facts.items()}
    facts["children"] = [node(c) for c in n.children]
    return facts

def document(topology):
    try:
        with vornusbscan.scan(topology=topology) as s:
            return {"status": int(s.status), "hubCount": s.hub_count, "root": node(s.root),
                    "burnDevices": [p.port_key for p in s.burn_devices]}
    except vornusbscan.ScanError as error:
        return {"status": int(error.status), "detail": error.detail}

def where():
    return {"package": vornusbscan.__file__, "library": vornusbscan._lib._name,
            "version": vornusbscan.__version__, "libraryVersion": vornusbscan.library_version()}
'''

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("failed: " + what, file=sys.stderr)


def build(library, work):
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "packaging", "python", "make_wheel.py"), library,
                           os.path.join(work, "out"), os.path.join(work, "build")],
                          stdout=subprocess.PIPE, check=True)
    return done.stdout.decode().strip().splitlines()[-1]


def check_contents(wheel, library, platform, version):
    """The name, tags, files and record of a wheel that carries library."""
    name = os.path.basename(wheel)
    check(name == "vornusbscan-%s-py3-none-%s.whl" % (version, platform), "the wheel's name: " + name)
    carried = "vornusbscan/" + ("vornusbscan.dll" if platform.startswith("win") else "libvornusbscan.so.1")
    info = "vornusbscan-%s.dist-info/" % version
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        expected = {"vornusbscan/__init__.py", "vornusbscan/py.typed", carried}
        check(expected <= names, "the wheel holds %s: %s" % (sorted(expected), sorted(names)))
        check(all(n in expected or n.startswith(info) for n in names), "nothing else in the wheel: %s" % sorted(names))
        with open(library, "rb") as f:
            check(z.read(carried) == f.read(), "the library in the wheel is the one built")
        fields = [line.split(": ", 1) for line in z.read(info + "WHEEL").decode().splitlines() if ": " in line]
        check(("Root-Is-Purelib", "false") in [tuple(f) for f in fields], "not a pure wheel: %s" % fields)
        check([v for k, v in fields if k == "Tag"] == ["py3-none-" + platform], "its one tag: %s" % fields)
        metadata = z.read(info + "METADATA").decode()
        check("\nVersion: %s\n" % version in metadata, "the version in METADATA")
        # pip refuses a file whose hash the record does not give.
        recorded = 0
        for row in z.read(info + "RECORD").decode().splitlines():
            path, digest, _ = row.rsplit(",", 2)
            if not digest:
                continue
            recorded += 1
            algorithm, value = digest.split("=", 1)
            actual = base64.urlsafe_b64encode(hashlib.new(algorithm, z.read(path)).digest()).rstrip(b"=").decode()
            check(actual == value, "the record's hash of " + path)
        check(recorded == len(names) - 1, "the record lists every file but itself")


def clean_environment(work):
    """A user's: no PYTHONPATH, no VORNUSBSCAN_LIBRARY, no LD_LIBRARY_PATH."""
    return {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}


def in_venv(venv, work, code, *args, prefix=()):
    done = subprocess.run(list(prefix) + [os.path.join(venv, "bin", "python"), "-c", DOCUMENT + code] + list(args),
                          cwd=work, env=clean_environment(work), stdout=subprocess.PIPE, check=True)
    return json.loads(done.stdout.decode())


def check_venv(wheel, work, topology_dirs, umockdev):
    venv = os.path.join(work, "venv")
    subprocess.run([sys.executable, "-m", "venv", "--clear", venv], check=True)
    subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                    "--disable-pip-version-check", "--no-cache-dir", wheel], env=clean_environment(work), check=True)
    found = in_venv(venv, work, "print(json.dumps(where()))")
    check(found["package"].startswith(venv + os.sep), "the package from the venv: " + found["package"])
    check(os.path.dirname(found["library"]) == os.path.dirname(found["package"]),
          "the library from inside the package: " + found["library"])
    check(found["version"] == found["libraryVersion"], "the package's version is its library's: %s" % found)

    files = []
    for top in topology_dirs:
        for folder, _, names in os.walk(top):
            files += [os.path.join(folder, n) for n in names if n.endswith(".json")]
    files.sort()
    check(len(files) > 10, "topologies found: %d" % len(files))
    installed = in_venv(venv, work, "print(json.dumps([document(t) for t in sys.argv[1:]]))", *files)
    namespace = {}
    exec(DOCUMENT, namespace)  # the source tree's package, as PYTHONPATH gives it
    for topology, got in zip(files, installed):
        check(got == namespace["document"](topology), "the wheel's scan of " + topology)

    if umockdev:
        run, machine, description = umockdev
        live = in_venv(venv, work, "print(json.dumps(document(None)))", prefix=(run, "--device", machine, "--"))
        described = in_venv(venv, work, "print(json.dumps(document(sys.argv[1])))", description)
        check(live == described and live["burnDevices"], "the emulated machine scans as its topology file")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("work")
    parser.add_argument("platform")
    parser.add_argument("version")
    parser.add_argument("--venv", nargs="+", metavar="TOPOLOGY_DIR")
    parser.add_argument("--umockdev", nargs=3, metavar=("UMOCKDEV_RUN", "MACHINE", "DESCRIPTION"))
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    wheel = build(os.path.abspath(args.library), work)
    check_contents(wheel, args.library, args.platform, args.version)
    if args.venv:
        # The venv's interpreter runs in the work folder: absolute paths.
        umockdev = args.umockdev and [args.umockdev[0]] + [os.path.abspath(p) for p in args.umockdev[1:]]
        check_venv(wheel, work, [os.path.abspath(d) for d in args.venv], umockdev)
    print("wheel: %s, %s" % (os.path.basename(wheel), "%d checks failed" % len(failures) if failures else "every check passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
