#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Release check of the Debian package, done as a user would on their machine: build the .deb from build/,
# `apt-get install ./km305_*.deb`, use the program from PATH, look for the desktop files where Debian
# expects them, then `apt-get remove km305` and make sure nothing of it is left.
# It installs into the running system, so run it as root on a throw-away system, e.g.
#   ../shared/tools/fresh-machine.sh . bash -c 'bash scripts/setup.sh && bash scripts/check-package.sh'
# --bare: after building the .deb, purge everything scripts/install-deps.sh installed (and what only they
# pulled in), so the package's own dependencies are all the program has, as on a user's machine.
# Exit 0 when every check passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ "$(id -u)" = 0 ] || { echo "check-package.sh: installs a package, run it as root on a throw-away system" >&2; exit 2; }
[ -x build/km305 ] || { echo "check-package.sh: build/km305 is missing; run scripts/setup.sh first" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail=0
check() { # what, command...
    local what=$1; shift
    if "$@" >"$out/last.log" 2>&1; then echo "ok   $what"; else echo "FAIL $what" >&2; sed 's/^/     /' "$out/last.log" >&2; fail=1; fi
}

# Package what `cmake --install` puts in place (cpack's own install step would rebuild the tests).
cmake --install build --prefix "$out/stage/usr" --strip >/dev/null
(cd "$out" && cpack --config "$root/build/CPackConfig.cmake" -G DEB -B "$out/deb" \
    -D CPACK_INSTALL_CMAKE_PROJECTS= -D CPACK_INSTALLED_DIRECTORIES="$out/stage;." >"$out/cpack.log" 2>&1) ||
    { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/deb/km305_*.deb)
echo "built $(basename "$deb")"
version=$(dpkg-deb -f "$deb" Version)

if [ "${1:-}" = --bare ]; then
    mapfile -t build_pkgs < <(bash scripts/install-deps.sh --list)
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${build_pkgs[@]}" >"$out/purge.log" 2>&1 &&
        DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -qq >>"$out/purge.log" 2>&1 ||
        { cat "$out/purge.log" >&2; exit 1; }
    check "no Qt development files left before the install" sh -c '! dpkg-query -W qt6-base-dev 2>/dev/null | grep -q .'
    check "no Qt library left before the install" sh -c '! ls /usr/lib/*/libQt6Core.so.6 2>/dev/null | grep -q .'
fi

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$out/install.log" 2>&1 ||
    { cat "$out/install.log" >&2; exit 1; }
installed=$(dpkg-query -L km305)

check "km305 on PATH is the packaged one" test "$(command -v km305)" = /usr/bin/km305
check "km305 --version says $version" sh -c 'km305 --version | grep -qx "km305 $1"' - "$version"
check "km305 list --simulate" sh -c 'km305 list --simulate | grep -q "CP2110"'
check "km305 log --simulate --count 2" sh -c '[ "$(km305 log --simulate --count 2 | wc -l)" -eq 2 ]'
check "the window comes up from PATH (offscreen)" sh -c \
    'QT_QPA_PLATFORM=offscreen KM305_EXIT_AFTER_SHOWN=1 timeout 30 km305 --simulate | grep -qx shown'
check "km305 list loads no widget, chart, print or SVG library" sh -c \
    'LD_DEBUG=files km305 list --simulate 2>&1 >/dev/null | grep "file=" >"$1/loaded" &&
     grep -q libQt6Core "$1/loaded" && ! grep -E "libQt6(Widgets|Charts|PrintSupport|Svg|Gui|OpenGL)" "$1/loaded"' - "$out"
for f in /usr/libexec/km305/km305-window /usr/libexec/km305/km305-station /usr/lib/udev/rules.d/70-km305.rules /usr/share/applications/km305.desktop \
         /usr/share/icons/hicolor/scalable/apps/km305.svg /usr/share/metainfo/io.github.km305.metainfo.xml; do
    check "installed: $f" sh -c 'dpkg-query -S "$1" | grep -q "^km305:" && test -s "$1"' - "$f"
done
check "udev rule names both bridges" sh -c \
    'grep -q "10c4.*ea80" /usr/lib/udev/rules.d/70-km305.rules && grep -q "1a86.*e429" /usr/lib/udev/rules.d/70-km305.rules'
check "desktop entry runs km305" grep -qx "Exec=km305" /usr/share/applications/km305.desktop

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq km305 >"$out/remove.log" 2>&1 || { cat "$out/remove.log" >&2; exit 1; }
left=""
while IFS= read -r path; do
    # Shared folders (/usr/share/applications, ...) stay; every file of ours must go.
    if [ -e "$path" ] && [ ! -d "$path" ]; then left="$left $path"; fi
done <<<"$installed"
check "apt-get remove leaves no file behind" test -z "$left"
[ -z "$left" ] || echo "     left:$left" >&2
check "km305 no longer on PATH" sh -c '! command -v km305'
check "no package state left (rc) after remove" sh -c '! dpkg-query -W -f="\${Status}" km305 2>/dev/null | grep -q "installed"'
exit $fail
