#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file of ours carries the project's SPDX licence line near its top.
#   bash scripts/check-spdx.sh         # lists the files without it; exit 1 when there are any
#   bash scripts/check-spdx.sh --add   # writes the line into them (after a shebang, if any)
set -euo pipefail
cd "$(dirname "$0")/.."
tag='SPDX-License-Identifier: GPL-3.0-or-later'
add=0
[ "${1:-}" = --add ] && add=1
missing=0
while IFS= read -r -d '' f; do
    head -n 3 "$f" | grep -q "$tag" && continue
    if ((add)); then
        case "$f" in
        *.cpp | *.h | *.inc | *.in.h) line="// $tag" ;;
        *.py | *.sh | *CMakeLists.txt | *.cmake | .ci/* | *.in) line="# $tag" ;;
        *) continue ;;
        esac
        if head -n 1 "$f" | grep -q '^#!'; then
            { head -n 1 "$f"; echo "$line"; tail -n +2 "$f"; } >"$f.spdx" && cat "$f.spdx" >"$f" && rm "$f.spdx"
        else
            { echo "$line"; cat "$f"; } >"$f.spdx" && cat "$f.spdx" >"$f" && rm "$f.spdx"
        fi
    else
        echo "$f"
        missing=1
    fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.inc' '*.py' '*.sh' 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' \
    'cmake/*.in' '.ci/*' | grep -zv '^fuzz/corpus/')
exit $missing
