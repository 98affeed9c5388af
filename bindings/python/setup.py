"""The wheel's platform tag is the platform of the C library it carries.

Everything else is in pyproject.toml. A wheel is pure Python (py3-none-any)
when vornusbscan/ holds no library; with one there (libvornusbscan.so.1 or
vornusbscan.dll) it is tagged py3-none-PLATFORM, PLATFORM read from the
library's own header: an x86-64 ELF file gives linux_x86_64, a 32-bit x86
PE file win32, an x86-64 one win_amd64. No manylinux tag: the Linux library
links the libstdc++ and glibc of the machine that built it, and the wheel
is meant for machines like it.
"""

import os
import struct

from setuptools import Distribution, setup

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel module: setuptools builds no wheel anyway
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARIES = ("libvornusbscan.so.1", "vornusbscan.dll")

# (format, class or PE magic, machine) -> platform tag
ELF_MACHINES = {(2, 62): "linux_x86_64", (1, 3): "linux_i686", (2, 183): "linux_aarch64"}
PE_MACHINES = {0x014C: "win32", 0x8664: "win_amd64", 0xAA64: "win_arm64"}


def platform_of(path):
    """The wheel platform tag of a shared library, from its header."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] == b"\x7fELF" and len(head) >= 20:
            order = "<" if head[5] == 1 else ">"
            machine = struct.unpack(order + "H", head[18:20])[0]
            tag = ELF_MACHINES.get((head[4], machine))
            if tag:
                return tag
        elif head[:2] == b"MZ" and len(head) >= 64:
            f.seek(struct.unpack("<I", head[60:64])[0])
            pe = f.read(6)
            if pe[:4] == b"PE\0\0" and len(pe) == 6:
                tag = PE_MACHINES.get(struct.unpack("<H", pe[4:6])[0])
                if tag:
                    return tag
    raise SystemExit("%s: not a library of a platform this package is tagged for" % path)


def carried_platform():
    carried = [os.path.join(HERE, "vornusbscan", name) for name in LIBRARIES]
    carried = [path for path in carried if os.path.exists(path)]
    if len(carried) > 1:
        raise SystemExit("a wheel carries one library, vornusbscan/ holds %s" % ", ".join(carried))
    return platform_of(carried[0]) if carried else None


class LibraryDistribution(Distribution):
    """A distribution that carries a platform's library: installed into the
    platform's folder, and its wheel is no pure one."""

    def has_ext_modules(self):
        return True


PLATFORM = carried_platform()
commands = {}
if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        """py3-none-PLATFORM for a wheel with a library, else as setuptools tags it."""

        def get_tag(self):
            if PLATFORM:
                return "py3", "none", PLATFORM
            return super().get_tag()

    commands["bdist_wheel"] = PlatformWheel

setup(cmdclass=commands, distclass=LibraryDistribution if PLATFORM else Distribution)
