"""Builds the wheel of the Python package that carries one C library.

    python3 packaging/python/make_wheel.py LIBRARY OUT_DIR WORK_DIR

LIBRARY is libvornusbscan.so.1 (or the file it links to) or vornusbscan.dll;
the package, its build files and LICENSE are copied into WORK_DIR (emptied
first) with the library beside the package's code under its own name, and
the wheel is built there offline with the interpreter's setuptools and
wheel (pip wheel --no-build-isolation --no-index); setup.py tags it with the
library's platform. Prints the wheel's path.
"""

import glob
import os
import shutil
import subprocess
import sys

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BINDING = os.path.join(SOURCE, "bindings", "python")


def library_name(path):
    """The name the package looks the library up by."""
    with open(path, "rb") as f:
        magic = f.read(4)
    if magic == b"\x7fELF":
        return "libvornusbscan.so.1"
    if magic[:2] == b"MZ":
        return "vornusbscan.dll"
    raise SystemExit("%s: neither an ELF nor a PE library" % path)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    library, out, work = (os.path.abspath(a) for a in sys.argv[1:])
    if os.path.exists(work):
        shutil.rmtree(work)
    tree = os.path.join(work, "vornusbscan-source")
    shutil.copytree(BINDING, tree, ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "build", "*.egg-info",
                                                                 "*.so*", "*.dll", "_installed.py"))
    shutil.copy(os.path.join(SOURCE, "LICENSE"), tree)
    shutil.copyfile(library, os.path.join(tree, "vornusbscan", library_name(library)))
    wheels = os.path.join(work, "wheels")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation", "--no-deps", "--no-index",
                    "--wheel-dir", wheels, tree], cwd=work, env=env, check=True)
    built = glob.glob(os.path.join(wheels, "*.whl"))
    if len(built) != 1:
        raise SystemExit("pip wheel made %d wheels: %s" % (len(built), built))
    os.makedirs(out, exist_ok=True)
    target = os.path.join(out, os.path.basename(built[0]))
    shutil.copyfile(built[0], target)
    print(target)


if __name__ == "__main__":
    main()
