#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The full connect/disconnect storm, 10,000 cycles, in the ThreadSanitizer build (or the
# ASan+UBSan one with SANITIZER=address). Usage: tests/reliability/storm.sh [CYCLES]
set -euo pipefail
cd "$(dirname "$0")/../.."
CYCLES="${1:-10000}"
SANITIZER="${SANITIZER:-thread}"
BUILD="build-rel-${SANITIZER/thread/tsan}"
BUILD="${BUILD/address/asan}"
cmake -S . -B "$BUILD" -DKM305_CORE_ONLY=ON -DKM305_SANITIZE="$SANITIZER" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target reliability_storm_test
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
KM305_STORM_CYCLES="$CYCLES" "$BUILD"/tests/reliability/reliability_storm_test
