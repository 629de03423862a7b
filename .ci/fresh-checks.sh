#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Run by .ci/run inside a freshly bootstrapped Debian 12, as a new user's machine starts: README's test
# command, README's run command (the window with --simulate, offscreen, still up after a few seconds),
# then the package installed and removed as a user would. The tests' status comes first.
set -uo pipefail
cd "$(dirname "$0")/.."

export KM305_WERROR=1 # the first configure makes warnings errors (CMakeLists.txt)
echo "== README test command: bash scripts/test.sh (warnings are errors)"
bash scripts/test.sh || exit $?

status=0
echo "== README run command: bash scripts/run.sh --simulate (offscreen)"
QT_QPA_PLATFORM=offscreen bash scripts/run.sh --simulate >run.log 2>&1 &
pid=$!
# run.sh configures and builds (a no-op here) before it becomes km305 through exec, and km305 becomes
# km305-window, the window program, the same way.
for _ in $(seq 1 240); do
    [ "$(cat /proc/$pid/comm 2>/dev/null)" = km305-window ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
done
sleep 5
if [ "$(cat /proc/$pid/comm 2>/dev/null)" = km305-window ]; then
    echo "ok   the window is up and still running after 5 s"
    kill "$pid"; wait "$pid" 2>/dev/null
else
    wait "$pid"; echo "FAIL the window did not stay up (exit $?)"; cat run.log; status=1
fi
if grep -qi "could not\|error" run.log; then echo "FAIL the run printed an error:"; cat run.log; status=1; fi

echo "== Debian package: build, apt-get install, use, remove"
bash scripts/check-package.sh --bare || status=1
exit $status
