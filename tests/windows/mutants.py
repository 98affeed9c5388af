#!/usr/bin/env python3
"""Plants one fault at a time in the Windows platform, builds the DLL and
runs the harness on the project's topology files; every mutant must make
the harness fail. Prints the count caught. Not run by CI (about 25 s per
mutant).

  tests/windows/mutants.py [BUILD]   (default build/ci-windows, configured
                                      and built by scripts/ci.d/40-windows.sh)

Needs the Wine session of that build (scripts/lib.sh vorn_wine_session)."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "src", "scan", "backends", "windows_platform.cpp")

# (what it does, text replaced, replacement)
MUTANTS = [
    ("wrong size: the interface detail block read as half its size",
     "detailSize, &required, devInfo ? &device : nullptr",
     "detailSize / 2, &required, devInfo ? &device : nullptr"),
    ("wrong size: the request's output size is its input size",
     "inSize, outBuffer,\n                                outSize, &returned",
     "inSize, outBuffer,\n                                inSize, &returned"),
    ("swapped argument: the interfaces of the whole list, never of one device",
     "devInfo ? &device : nullptr, &guid, index, &data",
     "nullptr, &guid, index, &data"),
    ("missing last error: a failed device list keeps the previous code",
     "Result(list != INVALID_HANDLE_VALUE);",
     "(void)(list != INVALID_HANDLE_VALUE);"),
    ("missing last error: a failed open keeps the previous code",
     "Result(handle != INVALID_HANDLE_VALUE);",
     "(void)(handle != INVALID_HANDLE_VALUE);"),
    ("missing last error: failed requests keep the previous code",
     "    Result(ok);\n    if (bytesReturned)",
     "    (void)ok;\n    if (bytesReturned)"),
    ("the device record is not copied back",
     "    bool ok = ::SetupDiEnumDeviceInfo(ToDevInfo(list), index, &data);\n    FromSystem(data, devInfo);",
     "    bool ok = ::SetupDiEnumDeviceInfo(ToDevInfo(list), index, &data);"),
    ("a handle is never closed",
     "return Result(::CloseHandle(ToHandle(handle)) != FALSE);",
     "return handle != 0;"),
    ("a list is never destroyed",
     "return Result(::SetupDiDestroyDeviceInfoList(ToDevInfo(list)) != FALSE);",
     "return list != 0;"),
    # The scan reads replies from a zeroed buffer; only the link speed
    # depends on how much of the connection record came back.
    ("the count of bytes returned is dropped",
     "if (bytesReturned) *bytesReturned = static_cast<uint32_t>(returned);",
     "(void)returned;"),
    ("a long text is not asked for again",
     "constexpr DWORD kMostBytes = 32768 * sizeof(wchar_t);",
     "constexpr DWORD kMostBytes = 512;"),
    ("the serial taken without the UniqueID capability",
     "(capabilities & CM_DEVCAP_UNIQUEID) != 0",
     "true"),
    ("the INF text before the device's own",
     "if (product.empty()) product = property(SPDRP_DEVICEDESC);",
     "product = property(SPDRP_DEVICEDESC);"),
    ("the serial cut at its first separator",
     "id.find(L'\\\\', first + 1)",
     "id.rfind(L'\\\\')"),
    ("wrong size: the capabilities read into three bytes",
     "reinterpret_cast<PBYTE>(&capabilities), sizeof capabilities, nullptr)",
     "reinterpret_cast<PBYTE>(&capabilities), sizeof capabilities - 1, nullptr)"),
    ("the describing requests' count of bytes dropped: every reply reads as empty",
     "        *returned = static_cast<uint32_t>(count);\n        return 0;",
     "        (void)count;\n        return 0;"),
]


def run(command, **kwargs):
    return subprocess.run(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/ci-windows"
    harness = os.path.join(build, "tests", "windows")
    topologies = [os.path.join(ROOT, p) for p in
                  ("examples", "tests/usbscan/topologies", "tests/windows/topologies")]
    with open(SOURCE) as f:
        original = f.read()

    def check():
        built = run(["cmake", "--build", build, "-j4", "--target", "vorn_harness_dll",
                     "vorn_dll_harness_utf8", "vorn_native_harness_utf8"])
        if built.returncode != 0:
            return "does not build"
        outputs = []
        for side in ("native", "dll"):
            out = os.path.join(harness, "mutant-%s.txt" % side)
            ran = run(["wine", os.path.join(harness, "vorn_%s_harness_utf8.exe" % side), *topologies,
                       "--out", out], timeout=600)
            if ran.returncode != 0:
                return "the %s side fails (%d)" % (side, ran.returncode)
            with open(out) as f:
                outputs.append(f.read())
        return "scans differ" if outputs[0] != outputs[1] else None

    caught = 0
    try:
        if check() is not None:
            print("the unmutated DLL does not pass; nothing to measure")
            return 2
        for what, old, new in MUTANTS:
            if original.count(old) != 1:
                print("SKIPPED  %s (the text to replace is not there once)" % what)
                continue
            with open(SOURCE, "w") as f:
                f.write(original.replace(old, new))
            verdict = check()
            if verdict:
                caught += 1
            print("%s %s%s" % ("caught  " if verdict else "MISSED  ", what, " (%s)" % verdict if verdict else ""),
                  flush=True)
    finally:
        with open(SOURCE, "w") as f:
            f.write(original)
        run(["cmake", "--build", build, "-j4", "--target", "vorn_harness_dll"])
    print("%d of %d mutants caught" % (caught, len(MUTANTS)))
    return 0 if caught == len(MUTANTS) else 1


if __name__ == "__main__":
    sys.exit(main())
