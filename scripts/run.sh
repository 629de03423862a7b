#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Build (installing what is missing) and start the program. Arguments go to km305,
# e.g. scripts/run.sh --simulate
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/km305 "$@"
