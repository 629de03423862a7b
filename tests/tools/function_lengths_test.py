#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tools/function-lengths.py on a fixture whose #ifdef opens a brace in both branches: every function's
# length is still its own (a brace counter would run the first function on into the next), and --over
# lists the longer ones only, failing when there are any.
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
tool = os.path.join(here, "..", "..", "tools", "function-lengths.py")
fixture = os.path.join(here, "data", "ifdef_braces.cpp")


def run(*args):
    r = subprocess.run([sys.executable, tool, *args, fixture], capture_output=True, text=True)
    rows = [line.split() for line in r.stdout.splitlines()]
    return r.returncode, [(int(lines), where.rsplit(":", 1)[1], name) for lines, where, name in rows], r.stderr


failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


code, rows, err = run()
check("exit status", code, 0)
check("every function, longest first", rows, [
    (10, "3", "opensInTwoBranches"),
    (4, "14", "after"),
    (3, "25", "n::S::outOfLine"),
    (1, "21", "n::S::inlineOne"),
])
code, rows, err = run("--over", "3")
check("--over 3: status", code, 1)
check("--over 3: rows", rows, [(10, "3", "opensInTwoBranches"), (4, "14", "after")])
code, rows, err = run("--over", "10")
check("--over 10: status", code, 0)
check("--over 10: rows", rows, [])

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
