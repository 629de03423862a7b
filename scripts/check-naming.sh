#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The naming rule (CONTRIBUTING.md, Naming), as .clang-tidy's readability-identifier-naming options
# encode it, checked by clang-tidy with that check alone over our sources and their headers (not
# tests/, bench/, fuzz/). Exit 1 on any finding.
#   bash scripts/check-naming.sh [BUILD_DIR [FILE...]]   # default: build, every source of ours
# BUILD_DIR's compile_commands.json is used, made first when missing (configured with the window code,
# -DKM305_CORE_ONLY=OFF); the moc, uic and rcc output the sources include is generated, nothing built.
# A few minutes: every file parses Qt's headers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
shift $(($# ? 1 : 0))
jobs=${KM305_JOBS:-$(nproc)}

if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S . -B "$build" -DKM305_CORE_ONLY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
[ -f "$build/compile_commands.json" ] || {
    echo "check-naming: $build/compile_commands.json was not made (CMAKE_EXPORT_COMPILE_COMMANDS=ON?)" >&2
    exit 2
}
mapfile -t autogen < <(cmake --build "$build" --target help 2>/dev/null | sed -n 's/^\.\.\. \([A-Za-z0-9_]*_autogen\)$/\1/p')
if ((${#autogen[@]})) && ! cmake --build "$build" -j"$jobs" --target "${autogen[@]}" >"$build/check-naming.log" 2>&1; then
    tail -n 40 "$build/check-naming.log" >&2
    echo "check-naming: the generated sources could not be made" >&2
    exit 2
fi

# Our translation units: tracked by git, outside the tests, benchmarks and fuzzers; their folders are the
# ones whose headers are checked too.
mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" <<'EOF'
import json, os, subprocess, sys
db, root = sys.argv[1], sys.argv[2]
tracked = set(subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True)
              .stdout.decode().split("\0"))
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel in tracked and rel.split("/")[0] not in ("tests", "bench", "fuzz") and rel not in seen:
        seen.add(rel)
        print(rel)
EOF
)
# Files named on the command line: those only (their folders' headers as well).
(($#)) && files=("$@")
((${#files[@]})) || { echo "check-naming: no source of ours in $build/compile_commands.json" >&2; exit 2; }
folders=$(printf '%s\n' "${files[@]}" | cut -d/ -f1 | sort -u | paste -sd'|')
echo "check-naming: ${#files[@]} files in $folders"

# clang's count of the warnings it hid (Qt's headers) is left out; findings and errors stay.
set +e
printf '%s\0' "${files[@]}" | xargs -0 -P"$jobs" -n4 clang-tidy --quiet -p "$build" \
    --checks='-*,readability-identifier-naming' --warnings-as-errors='*' \
    --header-filter="^${root//./\\.}/($folders)/[^/]*\.h$" 2>&1 |
    grep -vE '^[0-9]+ warnings? generated\.$'
status=("${PIPESTATUS[@]}")
set -e
rc=${status[1]}
if ((rc)); then
    echo "check-naming: names that break the rule above (CONTRIBUTING.md, Naming)" >&2
    exit 1
fi
echo "check-naming: every name follows the rule"
