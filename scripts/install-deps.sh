#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs with apt-get whatever the build, the tests, the benchmarks, the fuzzers and the package need
# and this Debian 12 machine lacks. Idempotent, and quick when everything is there.
set -euo pipefail

# One line per need; the reason is given where the package name does not say it.
PKGS=(build-essential cmake pkg-config git
      # Qt: Charts' CMake files need Qt6OpenGL's (libqt6opengl6-dev), which qt6-charts-dev does not pull;
      # libgl-dev is what Qt6Gui's CMake files look for; the QPA plugins carry the xcb and offscreen
      # platforms the window runs on
      qt6-base-dev qt6-base-dev-tools qt6-charts-dev qt6-svg-dev libqt6opengl6-dev libgl-dev qt6-qpa-plugins
      libudev-dev
      libxml2-dev                        # XML data packets are read with libxml2's push parser, a chunk at a time
      libxlsxwriter-dev zlib1g-dev       # the .xlsx export (its pkg-config file links -lz, which the -dev package does not pull)
      libgtest-dev libgmock-dev
      poppler-utils                      # pdftotext reads back the printed report in the tests
      python3-openpyxl python3-numpy     # the tests read .xlsx back and recompute the SPC figures independently
      libmosquitto-dev                   # readings published to an MQTT broker
      libssl-dev                         # the publisher's own TLS context: the broker's certificate checked and explained
      mosquitto mosquitto-clients        # a real broker (and its command-line clients) for the tests
      libsqlite3-dev libpq-dev           # the station database: SQLite's C library, and libpq for a plant's PostgreSQL
      sqlite3 postgresql                 # the tests check the file with the sqlite3 program and start their own PostgreSQL 15
      python3-pyvisa python3-pyvisa-py   # km305 serve's test: an independent SCPI client (PyVISA, pure-Python backend)
      libavahi-client-dev                # km305 serve announces its ports over mDNS through avahi-daemon
      avahi-daemon avahi-utils dbus-daemon iproute2  # its test: a real daemon and avahi-browse in a namespace of its own
      openssl ca-certificates            # the TLS test makes its own CA; mqtts:// checks against the system store
      clang clang-format libclang-rt-14-dev  # libFuzzer targets and their sanitizer runtime; format check
      clang-tidy                         # scripts/check-naming.sh: the naming rule, checked in CI
      universal-ctags                    # tools/function-lengths.py reads C++ as ctags does
      lld                                # links km305 with only the libraries list, probe and help call (app/)
      python3 python3-pandas xvfb        # bench/run.sh: its collector, the text-load comparison, start-up on xcb
      dpkg-dev file)                     # cpack's Debian package: dpkg-shlibdeps and ELF detection
# --list: print the list and install nothing (the package check uses it to make the machine bare again).
if [ "${1:-}" = --list ]; then printf '%s\n' "${PKGS[@]}"; exit 0; fi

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
