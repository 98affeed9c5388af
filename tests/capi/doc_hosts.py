"""The hosts of docs/c-interface.md, built and run as they stand there: the
C host (C99, every warning an error), the Python host and the C# host
(Mono), each on the same topology. All three must print the same lines,
among them one per burning-mode device.

doc_hosts.py DOC WORK TOPOLOGY [--cflags ...] [--libs ...] [--python-path DIR] [--csharp FILE]
[--library-dir DIR]: the flags and folders of the library the hosts are
built and run against (a build folder, or an installed prefix).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys


def block(doc, language):
    """The code block that follows <!-- host: language --> in the doc."""
    match = re.search(r"<!-- host: %s -->\n```\w+\n(.*?)\n```" % language, doc, re.S)
    if not match:
        sys.exit("no %s host in the document" % language)
    return match.group(1) + "\n"


def run(command, env=None):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, check=False)
    if done.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (done.returncode, " ".join(command), done.stdout.decode(),
                                          done.stderr.decode()))
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("doc")
    parser.add_argument("work")
    parser.add_argument("topology")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--cflags", default="")
    parser.add_argument("--libs", default="")
    parser.add_argument("--library-dir", default="")
    parser.add_argument("--python-path", default="")
    parser.add_argument("--csharp", default="")
    args = parser.parse_args()
    with open(args.doc, encoding="utf-8") as f:
        doc = f.read()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    env = dict(os.environ, LD_LIBRARY_PATH=args.library_dir, PYTHONDONTWRITEBYTECODE="1", LANG="C.UTF-8")
    outputs = {}

    source = os.path.join(args.work, "host.c")
    with open(source, "w", encoding="utf-8") as f:
        f.write(block(doc, "c"))
    program = os.path.join(args.work, "host")
    run([args.cc, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror", source] + args.cflags.split()
        + args.libs.split() + ["-o", program])
    outputs["C"] = run([program, args.topology], env)

    script = os.path.join(args.work, "host.py")
    with open(script, "w", encoding="utf-8") as f:
        f.write(block(doc, "python"))
    # The package finds the library on its own (from its prefix, or at
    # VORNUSBSCAN_LIBRARY when that is set).
    python_env = {k: v for k, v in env.items() if k != "LD_LIBRARY_PATH"}
    if args.python_path:
        python_env["PYTHONPATH"] = args.python_path
    outputs["Python"] = run([sys.executable, script, args.topology], python_env)

    mcs, mono = shutil.which("mcs"), shutil.which("mono")
    if args.csharp and mcs and mono:
        source = os.path.join(args.work, "Host.cs")
        with open(source, "w", encoding="utf-8") as f:
            f.write(block(doc, "csharp"))
        exe = os.path.join(args.work, "host.exe")
        run([mcs, "-warnaserror", "-nologo", "-out:" + exe, source, args.csharp])
        outputs["C#"] = run([mono, exe, args.topology], env)
    elif args.csharp:
        sys.exit("mcs or mono not found (apt-get install mono-mcs mono-runtime)")

    expected = outputs["C"]
    if "burning-mode device" not in expected[0] or not expected[1].startswith("Scan usb device\n"):
        sys.exit("the C host printed:\n%s%s" % expected)
    for language, output in outputs.items():
        if output != expected:
            sys.exit("the %s host printed:\n%s%s\nthe C host:\n%s%s" % ((language,) + output + expected))
        print("%s host: %d lines, as the C host's" % (language, len(output[0].splitlines())))
    sys.stdout.write(expected[0])


if __name__ == "__main__":
    main()
