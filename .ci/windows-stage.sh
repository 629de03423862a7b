#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# CI stage "Windows build and tests under Wine": cross-builds km305.exe and the portable zip
# (scripts/build-windows.sh), runs the Windows tests under Wine through ctest, then the program's
# own modes as a user would start them. The unpacked Qt and the cross-built libraries are kept in
# /var/tmp/km305-win-deps between runs (keyed by the Qt archive's sha256 and the source versions),
# so a run after the first builds only km305.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
export KM305_WIN_DEPS=${KM305_WIN_DEPS:-/var/tmp/km305-win-deps}
export KM305_WIN_BUILD=${KM305_WIN_BUILD:-$PWD/build-win}
export KM305_WERROR=1
bash scripts/build-windows.sh
build=$KM305_WIN_BUILD
echo "== windows: built in $((SECONDS - start)) s; tests under Wine"
# One Wine prefix for the stage; its first start takes a while, so it is made before the timed tests.
"$build/wine-run.sh" cmd /c ver >/dev/null 2>&1 || true
(cd "$build" && ctest -j2 --output-on-failure)

echo "== windows: the portable folder's program under Wine, as a user starts it"
bash scripts/windows-smoke.sh "$build"
echo "== windows stage done in $((SECONDS - start)) s; zip: $(du -h "$build/km305-windows.zip" | cut -f1)"
