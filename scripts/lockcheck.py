#!/usr/bin/env python3
"""scripts/lockcheck.py <build dir> <probe source>: the gate of `scripts/test lockcheck`.

The build dir holds a clang build of the whole tree. The gate passes only when
that build checked something and the check works:
  - every C++ source of the build was compiled with -Wthread-safety and -Werror,
    and the sources whose locks are annotated are among them;
  - the very command that compiled teskerror/teskerror.cpp rejects the probe source,
    a deliberate break of the lock discipline, with a -Wthread-safety error.
A build that compiled nothing, or a source compiled without the analysis, fails.
"""
import json
import os
import shlex
import subprocess
import sys

# Sources whose state is guarded by an annotated lock.
ANNOTATED = ("teskerror/teskerror.cpp", "tesklog/tesklog.cpp", "tesklog/logoutput.cpp")


def fail(why):
    sys.exit(f"lockcheck: {why}")


def compile_commands(build):
    path = os.path.join(build, "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"cannot read {path}: {e}")
    commands = [c for c in entries if c["file"].endswith(".cpp")]
    if not commands:
        fail("the build compiled no C++ source")
    return commands


def command_of(commands, source):
    for c in commands:
        if c["file"].endswith("/" + source):
            return c
    fail(f"{source}, whose locks are annotated, is not in the build")


def syntax_check_command(reference):
    """The reference's compiler command without its output and dependency file."""
    args, skip = [], False
    for arg in shlex.split(reference["command"]):
        if skip:
            skip = False
        elif arg in ("-o", "-c", "-MT", "-MF"):
            skip = True
        elif arg != "-MD":
            args.append(arg)
    return args + ["-fsyntax-only"]


def main(argv):
    if len(argv) != 3:
        sys.exit(f"usage: {argv[0]} <build dir> <probe source>")
    build, probe = argv[1], os.path.abspath(argv[2])
    commands = compile_commands(build)
    for c in commands:
        args = shlex.split(c["command"])
        if "-Wthread-safety" not in args or "-Werror" not in args:
            fail(f"{c['file']} was compiled without -Wthread-safety -Werror")
    for annotated in ANNOTATED:
        command_of(commands, annotated)
    reference = command_of(commands, "teskerror/teskerror.cpp")
    run = subprocess.run(syntax_check_command(reference) + [probe], cwd=reference["directory"],
                         capture_output=True, text=True, check=False)
    if run.returncode == 0 or "-Wthread-safety" not in run.stderr:
        fail(f"the analysis let a known break through ({probe}):\n{run.stderr}")
    print(f"lockcheck: {len(commands)} sources compiled with the analysis as errors; "
          f"the known break in {argv[2]} is rejected")


if __name__ == "__main__":
    main(sys.argv)
