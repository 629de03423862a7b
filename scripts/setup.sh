#!/usr/bin/env bash
# Installs what is missing (Debian 12), then configures and builds into build/.
# Idempotent: a no-op for packages already there.
# Usage: scripts/setup.sh [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(build-essential cmake pkg-config git
      qt6-base-dev qt6-base-dev-tools qt6-charts-dev qt6-svg-dev libgl-dev
      libhidapi-dev libudev-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      fonts-dseg poppler-utils xvfb xauth clang clang-format libclang-rt-14-dev
      python3 python3-pandas dpkg-dev file)

missing=()
for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
