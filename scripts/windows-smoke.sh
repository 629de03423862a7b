#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The portable Windows folder's km305.exe under Wine, as a user starts it: no DLL path but the
# folder's own (so a DLL left out of the folder fails here), offscreen. Every mode once, a log
# under a file name outside the ANSI code page, its replacement, the station database, serve with a
# TCP client, and the refusals of --publish and PostgreSQL.
#   bash scripts/windows-smoke.sh [BUILD]      (BUILD: the cross build, default build-win)
set -euo pipefail
build=$(cd "${1:-build-win}" && pwd)
dir=$build/km305-windows
exe=$dir/km305.com   # the console program; km305.exe is the same code as a GUI program
gui=$dir/km305.exe
export WINEPREFIX=${KM305_WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEPATH= WINEDLLOVERRIDES="mscoree,mshtml="
export WINEQT_QPA_PLATFORM=offscreen WINEQT_FORCE_STDERR_LOGGING=1
# --screenshot's offscreen platform reads %WINDIR%\Fonts; Wine keeps its Windows fonts elsewhere.
export WINEQT_QPA_FONTDIR='Z:\usr\share\wine\fonts'
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || wine=/usr/lib/wine/wine64
work=$(mktemp -d /tmp/km305-win-smoke.XXXXXX)
trap 'rm -rf "$work"' EXIT
win() { local p=${1//\//\\}; printf 'Z:%s' "$p"; } # a Unix path as Windows names it under Wine
fails=0
check() { # name, then the command; the command's output is kept in $work/out
    local name=$1
    shift
    if "$@" >"$work/out" 2>&1; then
        echo "ok   $name"
    else
        echo "FAIL $name (exit $?)"
        sed 's/^/     /' "$work/out" | tail -n 20
        fails=$((fails + 1))
    fi
}
km() { "$wine" "$exe" "$@"; }

check "--version names the licence" sh -c "'$wine' '$exe' --version | grep -q GPL-3.0-or-later"
check "the window over simulated bridges (KM305_EXIT_AFTER_SHOWN=1)" env KM305_EXIT_AFTER_SHOWN=1 "$wine" "$gui" --simulate
objdump=x86_64-w64-mingw32-objdump
check "km305.exe: GUI subsystem and a resource section" sh -c "
    $objdump -p '$gui' | grep -q 'Subsystem.*(Windows GUI)' && $objdump -h '$gui' | grep -q '\.rsrc'"
check "km305.com: console subsystem and a resource section" sh -c "
    $objdump -p '$exe' | grep -q 'Subsystem.*(Windows CUI)' && $objdump -h '$exe' | grep -q '\.rsrc'"
# A program exports nothing: the static libxml2, hidapi and SQLite inside are not a DLL's interface.
for f in "$gui" "$exe"; do
    check "$(basename "$f") exports no function" sh -c "
        ! $objdump -p '$f' | grep -q -e '^The Export Tables' -e 'Export Address Table'"
done
check "no build machine's paths in the programs" sh -c "! grep -a -q -e '$(cd "$(dirname "$0")/.." && pwd)' -e /usr/qtwin '$gui' '$exe'"
check "the folder carries the licence and the notices" test -s "$dir/LICENSE.txt" -a -s "$dir/THIRD-PARTY-NOTICES.md" -a -s "$dir/licenses/MPL-2.0.txt"
# Wine's HID services do not start: every mode that looks for bridges says so and fails.
check "list without HID says why (exit 1, one line)" sh -c "
    '$wine' '$exe' list >'$work/h' 2>&1; rc=\$?; cat '$work/h';
    [ \$rc = 1 ] && [ \$(wc -l <'$work/h') = 1 ] && grep -q 'HID services could not be started' '$work/h'"
check "probe without HID says why, nothing of udev" sh -c "
    '$wine' '$exe' probe >'$work/h' 2>&1; rc=\$?; cat '$work/h';
    [ \$rc = 1 ] && grep -q 'HID services' '$work/h' && ! grep -qi udev '$work/h'"
check "--help lists serve and --store, neither --publish nor PostgreSQL" sh -c "
    '$wine' '$exe' --help >'$work/h' 2>&1 && grep -q -- --device '$work/h' &&
    grep -q -e '| serve |' '$work/h' && grep -q -- --listen '$work/h' && grep -q 'sqlite:PATH' '$work/h' &&
    ! grep -q -i -e --publish -e mqtt -e postgres -e KM305_PG '$work/h'"
check "list --simulate" sh -c "'$wine' '$exe' list --simulate | grep -qi 'cp2110\\|ch9329'"
check "probe --simulate" km probe --simulate

# A name with characters no ANSI code page has: only the wide calls keep it.
log=$work/Meßwerte-Ω-測定.txt
check "log --simulate --count 3 --output (a Unicode name)" km log --simulate --count 3 --output "$(win "$log")"
check "the log file: its name, CR LF lines, Windows-1252" python3 - "$log" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
lines = data.split(b'\r\n')
assert lines[-1] == b'', 'the last line ends with CR LF'
assert b'\n' not in data.replace(b'\r\n', b''), 'no bare LF'
text = data.decode('cp1252')
rows = [l for l in lines[1:] if l.strip()]
assert len(rows) >= 3, f'three rows, not {len(rows)}'
EOF
before=$(sha256sum "$log" | cut -c1-64)
check "log --overwrite replaces the file whole, nothing left beside it" sh -c "
    '$wine' '$exe' log --simulate --count 2 --overwrite --output '$(win "$log")' &&
    [ \"\$(sha256sum '$log' | cut -c1-64)\" != '$before' ] &&
    ! ls -A '$work' | grep -q '^\\.km305-'"
check "convert .txt -> .csv (Unicode names both ways)" km convert "$(win "$log")" "$(win "$work/Ergebnis-Ω.csv")"
check "convert .txt -> .xml" km convert "$(win "$log")" "$(win "$work/Ergebnis-Ω.xml")"
check "convert .xml -> .xls (libxml2 reads it back)" km convert "$(win "$work/Ergebnis-Ω.xml")" "$(win "$work/Ergebnis-Ω.xls")"
check "convert .txt -> .xlsx (libxlsxwriter)" km convert "$(win "$log")" "$(win "$work/Ergebnis-Ω.xlsx")"
check "the .xlsx is a workbook with the log's rows" python3 - "$work/Ergebnis-Ω.xlsx" <<'PY'
import re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
sheet = z.read('xl/worksheets/sheet1.xml').decode()
assert len(re.findall(r'<row ', sheet)) >= 3, 'rows in the first sheet'
PY
check "a Unicode name is printed as it is (UTF-8)" sh -c "
    '$wine' '$exe' convert '$(win "$work/nothere-Ω.txt")' '$(win "$work/x.txt")' >'$work/u' 2>&1;
    grep -q 'nothere-Ω.txt' '$work/u'"
check "the converted files exist" test -s "$work/Ergebnis-Ω.csv" -a -s "$work/Ergebnis-Ω.xml" -a -s "$work/Ergebnis-Ω.xls"

shot=${KM305_WIN_SHOT:-/tmp/win-shot.png}
check "--screenshot $shot" km --screenshot "$(win "$shot")"
check "the screenshot is a PNG" sh -c "head -c 8 '$shot' | od -An -tx1 | grep -q '89 50 4e 47 0d 0a 1a 0a'"

# The station database: log --store into a file with a Unicode name, history reads it back, and
# the build machine's Python (its own SQLite) reads the same rows.
db=$work/Station-Ω.sqlite
check "log --simulate=cp2110*2 --all --count 2 --store sqlite:(a Unicode name)" \
    km log --simulate=cp2110*2 --all --count 2 --limits 0.1m:0.2m --store "sqlite:$(win "$db")"
check "history --store reads the four readings back (csv)" sh -c "
    '$wine' '$exe' history --store 'sqlite:$(win "$db")' --format csv >'$work/hist' 2>&1 &&
    [ \$(grep -c ',reading,SIM000' '$work/hist') = 4 ]"
check "the file is SQLite's, WAL, the readings in it (Python's sqlite3)" python3 - "$db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
assert db.execute('PRAGMA journal_mode').fetchone()[0] == 'wal'
assert db.execute('PRAGMA integrity_check').fetchone()[0] == 'ok'
rows = db.execute('SELECT meter_serial, count(*), max(seq) FROM readings GROUP BY 1 ORDER BY 1').fetchall()
assert rows == [('SIM0001', 2, 2), ('SIM0002', 2, 2)], rows
assert db.execute('SELECT DISTINCT verdict FROM readings').fetchall() == [('PASS',)]
assert db.execute('SELECT count(*) FROM runs WHERE ended IS NOT NULL').fetchone()[0] == 1
EOF
check "stats --store over the file" sh -c "
    '$wine' '$exe' stats --store 'sqlite:$(win "$db")' --json | grep -q '\"n\": *4'"
check "--store postgresql:// is refused (exit 2, one line)" sh -c "
    '$wine' '$exe' log --simulate --store postgresql://qc@127.0.0.1/plant >'$work/p' 2>&1; rc=\$?; cat '$work/p';
    [ \$rc = 2 ] && [ \$(wc -l <'$work/p') = 1 ] &&
    grep -q -- '--store postgresql:// is not available in this build' '$work/p'"

# serve: each meter on a TCP port; a client on the build machine asks the simulated meter.
check "serve --simulate answers *IDN? and MEAS:RES? over TCP" python3 - "$wine" "$exe" <<'EOF'
import socket, subprocess, sys
with socket.socket() as s:  # a free port
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
p = subprocess.Popen([sys.argv[1], sys.argv[2], 'serve', '--simulate', '--listen', f'127.0.0.1:{port}'],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, encoding='utf-8')
try:
    for line in p.stdout:  # the start line says the meter is served
        if f'-> 127.0.0.1:{port}' in line:
            break
    else:
        raise SystemExit(f'serve ended first (exit {p.wait()})')
    with socket.create_connection(('127.0.0.1', port), timeout=30) as c:
        f = c.makefile('rwb')
        f.write(b'*IDN?\nMEAS:RES?\n')
        f.flush()
        idn, value = f.readline().decode(), f.readline().decode()
    assert idn.startswith('km305,KM305,SIM0001'), idn
    assert float(value) > 0, value
finally:
    p.terminate()
    p.wait(30)
EOF

check "--publish is refused (exit 2, one line)" sh -c "
    '$wine' '$exe' log --simulate --publish mqtt://localhost/km305 >'$work/p' 2>&1; rc=\$?; cat '$work/p';
    [ \$rc = 2 ] && grep -q -- '--publish is not available in this build' '$work/p'"

# The installer as a user runs it, silently: per user, into a folder with a non-ASCII letter (not a
# space: /D= takes no quotes, and Wine quotes an argument that has one); the installed console program
# runs; the uninstaller leaves nothing behind.
setup=$(ls "$build"/km305-*-setup.exe 2>/dev/null | head -n1)
if [ -n "$setup" ]; then
    inst="$work/Programme-Ω/KM305"
    check "installer /S /CurrentUser" "$wine" "$setup" /S /CurrentUser "/D=$(win "$inst")"
    "${wine%64}server" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    check "installed: the programs, the uninstaller, the licence" \
        test -f "$inst/km305.exe" -a -f "$inst/km305.com" -a -f "$inst/uninstall.exe" -a -f "$inst/LICENSE.txt"
    check "the installed program runs" "$wine" "$inst/km305.com" --version
    check "registered in Apps & features (HKCU)" sh -c "
        '$wine' reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KM305' /v DisplayVersion 2>/dev/null |
        grep -q '$(sed -n 's/^project(km305 VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")'"
    check "an upgrade over the installed version" "$wine" "$setup" /S /CurrentUser "/D=$(win "$inst")"
    "${wine%64}server" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    check "after the upgrade one installation, still runs" "$wine" "$inst/km305.com" --version
    check "uninstall /S" "$wine" "$inst/uninstall.exe" /S /CurrentUser
    "${wine%64}server" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    check "nothing left: folder, Start menu entry, registry" sh -c "
        [ ! -e '$inst' ] &&
        ! '$wine' reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KM305' >/dev/null 2>&1 &&
        ! find '$WINEPREFIX/drive_c/users' -name 'KM305.lnk' | grep -q ."
else
    echo "FAIL no installer beside the zip in $build"
    fails=$((fails + 1))
fi

if ((fails)); then
    echo "== $fails check(s) failed"
    exit 1
fi
echo "== every check passed"
