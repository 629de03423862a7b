#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package with cpack from a configured and built tree, checks
# that it carries the udev rule and the desktop file, and unpacks it into a
# scratch root to see the files land where udev and desktops look.
# Usage: check_deb.sh BUILD_DIR
set -eu

build=$(cd "${1:?usage: check_deb.sh BUILD_DIR}" && pwd)
# 77: skipped (ctest's SKIP_RETURN_CODE), the tree was configured without packaging/
[ -f "$build/CPackConfig.cmake" ] || { echo "no CPackConfig.cmake in $build: packaging/ not added" >&2; exit 77; }
[ -x "$build/km305" ] || { echo "km305 is not built in $build" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM

# cpack's own install step would first build the whole tree ("preinstall");
# cmake --install never builds, so install into a staging root and package that.
stage="$scratch/stage"
cmake --install "$build" --prefix "$stage/usr" --strip >"$scratch/install.log" 2>&1 || {
    cat "$scratch/install.log" >&2
    exit 1
}
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" \
    -D CPACK_INSTALL_CMAKE_PROJECTS= -D CPACK_INSTALLED_DIRECTORIES="$stage;." >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log" >&2
    exit 1
}
deb=$(ls "$scratch"/out/*.deb)
echo "built $(basename "$deb")"

fail=0
check() { # what, command...
    what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what" >&2; fail=1; fi
}

contents=$(dpkg-deb -c "$deb")
check "udev rule listed" sh -c 'echo "$1" | grep -q "\./usr/lib/udev/rules.d/70-km305.rules$"' - "$contents"
check "desktop file listed" sh -c 'echo "$1" | grep -q "\./usr/share/applications/km305.desktop$"' - "$contents"
check "program listed" sh -c 'echo "$1" | grep -q "\./usr/bin/km305$"' - "$contents"
check "window program listed" sh -c 'echo "$1" | grep -q "\./usr/libexec/km305/km305-window$"' - "$contents"
check "station program listed" sh -c 'echo "$1" | grep -q "\./usr/libexec/km305/km305-station$"' - "$contents"

field() { dpkg-deb -f "$deb" "$1"; }
check "package name km305" test "$(field Package)" = km305
check "section electronics" test "$(field Section)" = electronics
check "depends computed" sh -c 'echo "$1" | grep -q "libqt6"' - "$(field Depends)"

root="$scratch/root"
mkdir -p "$root"
dpkg -x "$deb" "$root"
check "rule installed" grep -q 'ATTRS{idVendor}=="1a86", ATTRS{idProduct}=="e429", TAG+="uaccess"' \
    "$root/usr/lib/udev/rules.d/70-km305.rules"
check "rule for the CP2110" grep -q 'ATTRS{idVendor}=="10c4", ATTRS{idProduct}=="ea80"' \
    "$root/usr/lib/udev/rules.d/70-km305.rules"
check "icon installed" test -s "$root/usr/share/icons/hicolor/scalable/apps/km305.svg"
check "copyright file installed" grep -q "^License: GPL-3.0-or-later" "$root/usr/share/doc/km305/copyright"
check "copyright file machine-readable" grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$root/usr/share/doc/km305/copyright"
check "notices installed" grep -q "libxlsxwriter" "$root/usr/share/doc/km305/THIRD-PARTY-NOTICES.md"
check "metainfo installed" test -s "$root/usr/share/metainfo/io.github.km305.metainfo.xml"
check "program installed executable" test -x "$root/usr/bin/km305"
check "window program installed executable" test -x "$root/usr/libexec/km305/km305-window"
check "station program installed executable" test -x "$root/usr/libexec/km305/km305-station"
check "km305 log runs through the unpacked km305" sh -c \
    '[ "$(XDG_DATA_HOME="$2" timeout 60 "$1" log --simulate --count 2 | wc -l)" -eq 2 ]' - "$root/usr/bin/km305" "$scratch"
# km305 finds the window program where the package puts it (relative to itself, so in the scratch root too).
check "the window comes up through the unpacked km305 (offscreen)" sh -c \
    'QT_QPA_PLATFORM=offscreen KM305_EXIT_AFTER_SHOWN=1 XDG_RUNTIME_DIR="$2" timeout 60 "$1" --simulate 2>/dev/null |
     grep -qx shown' - "$root/usr/bin/km305" "$scratch"
# The dynamic loader's own list of what it loaded, dlopen'd plugins included.
check "km305 list loads no widget, chart, print or SVG library" sh -c \
    'LD_DEBUG=files "$1" list --simulate 2>&1 >/dev/null | grep "file=" >"$2/loaded" &&
     grep -q "libQt6Core" "$2/loaded" && ! grep -E "libQt6(Widgets|Charts|PrintSupport|Svg|Gui|OpenGL)" "$2/loaded"' \
    - "$root/usr/bin/km305" "$scratch"
check "km305 list loads no library of the station modes" sh -c \
    'LD_DEBUG=files "$1" list --simulate 2>&1 >/dev/null | grep "file=" >"$2/loaded" &&
     ! grep -E "lib(Qt6Network|avahi|mosquitto|ssl|crypto|xml2|xlsxwriter|sqlite3|pq)\." "$2/loaded"' \
    - "$root/usr/bin/km305" "$scratch"
if command -v appstreamcli >/dev/null 2>&1; then
    check "metainfo valid" sh -c 'appstreamcli validate --no-net --pedantic "$1" >/dev/null 2>&1' - \
        "$root/usr/share/metainfo/io.github.km305.metainfo.xml"
fi
if udevadm verify --help >/dev/null 2>&1; then
    check "udev accepts the rule" udevadm verify "$root/usr/lib/udev/rules.d/70-km305.rules"
fi
exit $fail
