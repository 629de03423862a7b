#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Build (installing what is missing) and run every test, headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
cd build
ctest --output-on-failure -j"$(nproc)"
