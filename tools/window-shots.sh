#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Screenshots of the km305 window as a user meets it under a real X server: a private Xvfb with
# openbox, driven by xdotool, each scene saved as a PNG of the window (ImageMagick's import).
# Also plays a keyboard-only session (connect, save, open, print preview, quit) and checks it.
#
#   tools/window-shots.sh [KM305_BINARY] [OUT_DIR]     # defaults: build/km305, window-shots/
#
# Needs Xvfb, openbox, xdotool and ImageMagick. Scenes wait for their windows (10 s at most) and
# on the meter's one-second polls, so a run takes about two minutes.
set -u

BIN=$(realpath "${1:-build/km305}")
OUT=$(realpath -m "${2:-window-shots}")
[ -x "$BIN" ] || { echo "no km305 at $BIN (build it first, or name it)" >&2; exit 2; }
for tool in Xvfb openbox xdotool xwininfo xdpyinfo import convert; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
mkdir -p "$OUT"
WORK=$(mktemp -d)
FAILED=0

# A display of our own.
N=77
while [ -e "/tmp/.X11-unix/X$N" ] || [ -e "/tmp/.X$N-lock" ]; do N=$((N + 1)); done
export DISPLAY=":$N"
Xvfb "$DISPLAY" -screen 0 1600x1400x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$WORK/openbox.log" 2>&1 &
WM=$!
sleep 1

APP=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    [ -n "$APP" ] && kill "$APP" 2>/dev/null
    kill "$WM" "$XVFB" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

say() { echo "== $*"; }
check() { # check WHAT COMMAND...: one line, ok or FAILED
    local what=$1
    shift
    if "$@"; then echo "ok      $what"; else echo "FAILED  $what"; FAILED=1; fi
}

# find_window PATTERN: the id of a visible window whose name matches, waiting up to 10 s.
find_window() {
    local id
    for _ in $(seq 100); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
# start [ENV=VALUE...] -- ARGS...: km305 with those arguments; WIN is its main window.
start() {
    local envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    env "${envs[@]}" "$BIN" "$@" >"$WORK/km305.log" 2>&1 &
    APP=$!
    WIN=$(find_window '^KM305A') || { echo "km305 showed no window" >&2; exit 1; }
    xdotool windowmove "$WIN" 60 60
    xdotool windowactivate --sync "$WIN" 2>/dev/null
    sleep 0.5
}
stop() {
    [ -n "$APP" ] && kill "$APP" 2>/dev/null && wait "$APP" 2>/dev/null
    APP=""
}
# geometry WINDOW: X, Y, WIDTH, HEIGHT of its client area on the screen.
geometry() {
    local info
    info=$(xwininfo -id "$1")
    X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    WIDTH=$(sed -n 's/.*Width: *//p' <<<"$info")
    HEIGHT=$(sed -n 's/.*Height: *//p' <<<"$info")
}
# shot NAME [WINDOW]: the window with its frame, and a tool tip beside it, as OUT/NAME.png.
shot() {
    local win=${2:-$WIN}
    geometry "$win"
    local x=$((X > 10 ? X - 10 : 0)) y=$((Y > 30 ? Y - 30 : 0))
    sleep 0.3
    import -window root -crop "$((WIDTH + 20 + 300))x$((HEIGHT + 40 + 150))+$x+$y" +repage "$WORK/full.png"
    # The root window is black: what is left around the window and its tool tip goes.
    convert "$WORK/full.png" -trim +repage "$OUT/$1.png"
    echo "shot    $OUT/$1.png"
}
# at X Y: the pointer over a point of the main window's client area (for tool tips).
at() {
    geometry "$WIN"
    xdotool mousemove $((X + $1 - 1)) $((Y + $2 - 1))
    sleep 0.2
    xdotool mousemove $((X + $1)) $((Y + $2))
}
front() { xdotool windowactivate --sync "$WIN" 2>/dev/null; sleep 0.3; }
polls() { sleep "$(($1 + 1))"; } # the meter is polled once a second
active_name() { xdotool getactivewindow getwindowname 2>/dev/null; }
wait_active() { # wait_active PATTERN: a window whose name matches comes to the front
    for _ in $(seq 50); do active_name | grep -q "$1" && return 0; sleep 0.1; done
    return 1
}

# Log tool bar controls, client coordinates of the window at its designed size.
SAVE_BUTTON=(324 355)
METER_SILENT=(554 355)
AUTOSAVE_BOX=(446 355)

say "start, connect (F5), the link state beside the button"
start -- --simulate
shot 01-start
xdotool key F5
polls 3
shot 02-connected-F5
at "${SAVE_BUTTON[@]}"
sleep 1.5
shot 03-tooltip-save-names-its-key
xdotool mousemove 5 5
# Tab from Connection: 15 keys, Repeat, the interval, Clear, Open, Save.
front
for _ in $(seq 20); do xdotool key Tab; done
shot 04-tab-reaches-the-tool-bar
stop

say "the grid stays where a user scrolled up to read"
{
    printf 'NO\tTime\tMainValue\tMainUnit\tSubValue\r\n'
    for i in $(seq 60); do printf '%d\t2024-03-05 14:%02d:%02d\t0.%04d\tmOhm\t2m\r\n' "$i" $((i / 60)) $((i % 60)) "$i"; done
} >"$WORK/sixty.txt"
start -- --simulate
xdotool key ctrl+o
wait_active 'Open\|open' || sleep 1
xdotool type --delay 5 "$WORK/sixty.txt"
xdotool key Return
sleep 1
xdotool key F5
polls 2
shot 05-grid-follows-at-the-bottom
at 300 500
xdotool click 4 click 4 click 4 click 4 click 4 # wheel up
sleep 0.3
shot 06-grid-scrolled-up-before
polls 3
shot 07-grid-scrolled-up-stays-while-rows-come
stop

say "a bridge pulled out: told beside the button, the panel faded"
start -- --simulate=cp2110:unplug=4
xdotool key F5
polls 6
shot 08-bridge-removed-panel-faded
stop

say "a silent meter: the wrapped explanation; the smallest window"
start -- --simulate=ch9329@9600
xdotool key F5
polls 5
at "${METER_SILENT[@]}"
sleep 1.5
shot 09-meter-silent-tooltip-wraps
xdotool mousemove 5 5
xdotool windowsize "$WIN" 100 100
sleep 0.5
shot 10-smallest-window-with-meter-silent
xdotool windowsize "$WIN" 1000 800
sleep 0.5
shot 11-wider-window-columns-widen
stop

say "the device chooser: entries name the bridge; Esc cancels, Enter confirms"
start -- --simulate=cp2110*2
xdotool key F5
CHOOSER=$(find_window '^Device List$')
shot 12-device-chooser-names-kind-serial-path "$CHOOSER"
xdotool key Escape
sleep 0.5
check "Esc closes the device chooser" bash -c "! xdotool search --onlyvisible --name '^Device List\$' >/dev/null"
# A cancelled choice is told as no device found, as it always was; Enter closes that message.
wait_active '^Information$' && xdotool key Return
front
xdotool key F5
CHOOSER=$(find_window '^Device List$')
xdotool key Down
shot 13-device-chooser-second-bridge-picked "$CHOOSER"
xdotool key Return
polls 2
check "Enter confirms the chosen bridge" bash -c "! xdotool search --onlyvisible --name '^Device List\$' >/dev/null"
shot 14-chooser-enter-connected-to-the-second
stop

say "two windows on two bridges"
"$BIN" --simulate=cp2110*2 --device sim:hidraw0 >"$WORK/a.log" 2>&1 &
A=$!
"$BIN" --simulate=cp2110*2 --device sim:hidraw1 >"$WORK/b.log" 2>&1 &
B=$!
sleep 3
WA=$(xdotool search --onlyvisible --name 'sim:hidraw0$' | head -1)
WB=$(xdotool search --onlyvisible --name 'sim:hidraw1$' | head -1)
xdotool windowmove "$WA" 10 40 windowmove "$WB" 700 40
sleep 3
import -window root "$OUT/15-two-windows-two-serials.png" && echo "shot    $OUT/15-two-windows-two-serials.png"
check "captions name SIM0001 and SIM0002" bash -c "xdotool getwindowname $WA | grep -q SIM0001 && xdotool getwindowname $WB | grep -q SIM0002"
kill "$A" "$B" 2>/dev/null
wait "$A" "$B" 2>/dev/null

say "Autosave shows its file"
start -- --simulate
xdotool key F5
polls 2
at "${AUTOSAVE_BOX[@]}"
xdotool click 1
wait_active 'Save\|save' || sleep 1
xdotool type --delay 5 "$WORK/auto.csv"
xdotool key Return
polls 1
shot 16-autosave-shows-its-file
check "the autosave file starts with the rows logged before" test "$(grep -c . "$WORK/auto.csv")" -ge 3
stop

say "a dark desktop (KDE's Breeze Dark colours)"
mkdir -p "$WORK/dark"
cat >"$WORK/dark/kdeglobals" <<'EOF'
[Colors:Button]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=239,240,241
[Colors:Tooltip]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
[Colors:View]
BackgroundNormal=35,38,41
ForegroundNormal=239,240,241
[Colors:Window]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
EOF
start XDG_CONFIG_HOME="$WORK/dark" XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5 -- --simulate
xdotool key F5
polls 3
shot 17-dark-palette
stop

say "HiDPI: QT_SCALE_FACTOR=2"
start QT_SCALE_FACTOR=2 -- --simulate
xdotool key F5
polls 3
shot 18-scale-factor-2
stop

say "keyboard only: connect, save, open, print preview, quit"
start -- --simulate
xdotool key F5
polls 3
xdotool key ctrl+s
wait_active 'Save\|save' || sleep 1
xdotool type --delay 5 "$WORK/keyboard.xls"
xdotool key Return
sleep 1
shot 19-keyboard-saved
xdotool key Return # the "Scuss!" message's OK
check "Ctrl+S saved the log" test -s "$WORK/keyboard.xls"
xdotool key ctrl+o
wait_active 'Open\|open' || sleep 1
xdotool type --delay 5 "$WORK/keyboard.xls"
xdotool key Return
sleep 1
shot 20-keyboard-opened
xdotool key ctrl+p
wait_active 'Preview' && PREVIEW=ok || PREVIEW=""
shot 21-keyboard-print-preview "$(xdotool getactivewindow)"
check "Ctrl+P showed the print preview" test -n "$PREVIEW"
xdotool key Escape
sleep 0.5
xdotool key ctrl+q
sleep 1
shot 22-keyboard-quit-asks-about-unsaved "$(xdotool getactivewindow)"
xdotool key alt+n # "No": close without saving the readings since
for _ in $(seq 30); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
check "Ctrl+Q closed the window" bash -c "! kill -0 $APP 2>/dev/null"
wait "$APP" 2>/dev/null
APP=""

echo
[ "$FAILED" = 0 ] && echo "all checks passed; screenshots in $OUT" || echo "some checks FAILED; screenshots in $OUT"
exit "$FAILED"
