#!/usr/bin/env bash
# The portable Windows folder's km305.exe under Wine, as a user starts it: no DLL path but the
# folder's own (so a DLL left out of the folder fails here), offscreen. Every mode once, a log
# under a file name outside the ANSI code page, its replacement, and the refusal of --publish.
#   bash scripts/windows-smoke.sh [BUILD]      (BUILD: the cross build, default build-win)
set -euo pipefail
build=$(cd "${1:-build-win}" && pwd)
dir=$build/km305-windows
exe=$dir/km305.exe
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

check "--version" km --version
check "the window over simulated bridges (KM305_EXIT_AFTER_SHOWN=1)" env KM305_EXIT_AFTER_SHOWN=1 "$wine" "$exe" --simulate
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
check "the converted files exist" test -s "$work/Ergebnis-Ω.csv" -a -s "$work/Ergebnis-Ω.xml" -a -s "$work/Ergebnis-Ω.xls"

shot=${KM305_WIN_SHOT:-/tmp/win-shot.png}
check "--screenshot $shot" km --screenshot "$(win "$shot")"
check "the screenshot is a PNG" sh -c "head -c 8 '$shot' | od -An -tx1 | grep -q '89 50 4e 47 0d 0a 1a 0a'"

check "--publish is refused (exit 2, one line)" sh -c "
    '$wine' '$exe' log --simulate --publish mqtt://localhost/km305 >'$work/p' 2>&1; rc=\$?; cat '$work/p';
    [ \$rc = 2 ] && grep -q -- '--publish is not available in this build' '$work/p'"

if ((fails)); then
    echo "== $fails check(s) failed"
    exit 1
fi
echo "== every check passed"
