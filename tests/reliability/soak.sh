#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The full soak: 100,000 polls (half through each bridge kind) with every fault knob on
# in turn. Usage: tests/reliability/soak.sh [POLLS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
POLLS="${1:-100000}"
BUILD="${2:-build-rel}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target reliability_soak_test
KM305_SOAK_POLLS="$POLLS" "$BUILD"/tests/reliability/reliability_soak_test
