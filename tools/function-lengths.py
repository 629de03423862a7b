#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Our C++ functions with their lengths in lines, longest first.

    tools/function-lengths.py [--over N] [PATH ...]

PATHs are files or folders (default: the repository's C++ sources outside tests/, bench/, fuzz/ and
build folders). Functions are found as universal-ctags reads C++ (its "end:" field), which follows one
branch of a preprocessor conditional, so an #ifdef that opens a brace in two branches does not shift
every function after it. A function's length counts its first line to its closing brace's.
With --over N only functions longer than N lines are listed, and the exit status is 1 when there are any.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys

SUFFIXES = (".cpp", ".h", ".cc", ".hpp")
SKIPPED = {"tests", "bench", "fuzz", "examples", "packaging", "docs"}


def default_sources(root):
    """The git-tracked C++ files of ours, or every one under root outside the skipped folders."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
        names = [n for n in out.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
            names += [os.path.relpath(os.path.join(top, f), root) for f in files]
    return sorted(os.path.join(root, n) for n in names
                  if n.endswith(SUFFIXES) and n.split("/")[0] not in SKIPPED
                  and not n.split("/")[0].startswith("build"))


def expand(paths):
    files = []
    for p in paths:
        if os.path.isdir(p):
            for top, _, names in os.walk(p):
                files += [os.path.join(top, n) for n in names if n.endswith(SUFFIXES)]
        else:
            files.append(p)
    return sorted(files)


def functions(ctags, files):
    """(lines, file, line, qualified name) of every function definition ctags finds."""
    if not files:
        return []
    cmd = [ctags, "--output-format=json", "--fields=+ne", "--c++-kinds=f", "--language-force=C++",
           "--sort=no", "-o", "-", "-L", "-"]
    run = subprocess.run(cmd, input="\n".join(files).encode(), capture_output=True, check=True)
    found = []
    for line in run.stdout.decode(errors="replace").splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or "end" not in tag:
            continue
        name = tag["name"] if not tag.get("scope") else tag["scope"] + "::" + tag["name"]
        name = re.sub(r"__anon[0-9a-f]+", "(anonymous)", name)
        found.append((tag["end"] - tag["line"] + 1, tag["path"], tag["line"], name))
    found.sort(key=lambda f: (-f[0], f[1], f[2]))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--over", type=int, metavar="N", help="only functions longer than N lines; exit 1 if any")
    ap.add_argument("paths", nargs="*", help="files or folders (default: our sources)")
    args = ap.parse_args()
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # piped into head: stop quietly
    ctags = shutil.which("ctags-universal") or shutil.which("ctags")
    if not ctags:
        sys.exit("function-lengths: universal-ctags is missing (apt-get install universal-ctags)")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = expand(args.paths) if args.paths else [os.path.relpath(f) for f in default_sources(root)]
    listed = [f for f in functions(ctags, files) if args.over is None or f[0] > args.over]
    for lines, path, line, name in listed:
        print(f"{lines:5d}  {path}:{line}  {name}")
    return 1 if args.over is not None and listed else 0


if __name__ == "__main__":
    sys.exit(main())
