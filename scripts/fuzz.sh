#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang under ASan+UBSan and runs each for N seconds
# (default 60) on a copy of its seed corpus. Exit non-zero on the first finding.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS="${1:-60}"
BUILD=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DKM305_CORE_ONLY=ON -DKM305_FUZZ=ON -DKM305_SANITIZE=address \
    -DKM305_BUILD_TESTS=OFF -DKM305_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for bin in "$BUILD"/fuzz/fuzz_*; do
    [ -f "$bin" ] && [ -x "$bin" ] || continue
    name="$(basename "$bin")"; name="${name#fuzz_}"
    work="$BUILD/corpus-$name"; mkdir -p "$work"
    [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
    # The text and CSV loaders read 1 MiB at a time and cap a line at 64 KiB: their inputs go past both.
    maxlen=65536; extra=(); { [ "$name" = text ] || [ "$name" = csv ]; } && { maxlen=$((3 * 1024 * 1024 / 2)); extra=(-len_control=0); }
    echo "== fuzz $name for ${SECS}s (inputs up to $maxlen bytes)"
    if ! "$bin" -max_total_time="$SECS" -rss_limit_mb=2048 -max_len="$maxlen" "${extra[@]}" -print_final_stats=1 \
        -artifact_prefix="$BUILD/crash-$name-" "$work" 2>"$BUILD/fuzz-$name.log"; then
        tail -60 "$BUILD/fuzz-$name.log"; status=1
    else
        grep -E "stat::number_of_executed_units|Done " "$BUILD/fuzz-$name.log" | tail -2
    fi
done
exit $status
