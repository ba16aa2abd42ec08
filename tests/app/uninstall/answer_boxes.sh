#!/bin/sh
# Runs a Windows test program under Wine on a virtual display, with someone at
# the keyboard: each message box titled "ולקור דרייברים" that appears gets the
# next answer the program has queued, as a key press on the box, after a
# screenshot when the answer asks for one.
#   answer_boxes.sh PREFIX ARTIFACTS PROGRAM.exe [ARGS...]
# The program appends lines "KEY NAME" to the file named by VELKOR_BOX_ANSWERS
# (a Windows path) before it starts what shows the box; NAME "-" takes no
# screenshot, any other keeps ARTIFACTS/NAME.png. VELKOR_HOST_LINK names a
# ProgramData folder whose data folder holds a link to a folder outside it,
# made here since Wine cannot make links itself.
set -eu
title="ולקור דרייברים"

windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# The box's window id, once it is on the screen; nothing while there is none.
box_window() {
    wid=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$title\":" | awk '{print $1}' | head -n 1)
    [ -n "$wid" ] && xwininfo -id "$wid" 2>/dev/null | grep -q 'IsViewable' && echo "$wid"
    return 0
}

gone() { ! xwininfo -id "$1" >/dev/null 2>&1; }

# Answers boxes until it is ended. A key press that the box missed (it may not
# take input yet) is repeated until the box has gone.
answer_boxes() {
    queue=$1 artifacts=$2 answered=0
    while :; do
        wid=$(box_window)
        if [ -z "$wid" ]; then sleep 0.2; continue; fi
        line=""
        while [ -z "$line" ]; do
            line=$(sed -n "$((answered + 1))p" "$queue" 2>/dev/null || true)
            [ -n "$line" ] || sleep 0.2
        done
        key=${line%% *} shot=${line#* }
        if [ "$shot" != "-" ]; then
            sleep 1 # drawn by now
            import -window root "$artifacts/$shot.png"
        fi
        while ! gone "$wid"; do
            # --sync waits for the focus without end when the box never takes it.
            timeout 5 xdotool windowfocus --sync "$wid" 2>/dev/null && xdotool key "$key"
            for _ in $(seq 1 30); do gone "$wid" && break; sleep 0.1; done
        done
        answered=$((answered + 1))
    done
}

if [ "${1:-}" != "--on-display" ]; then
    exec xvfb-run -a -s "-screen 0 1024x640x24" "$0" --on-display "$@"
fi
shift
export WINEPREFIX="$1" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
artifacts=$2
shift 2
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init </dev/null >/dev/null 2>&1
    wineserver -w
fi
# Wine's own dialog font has no Hebrew letters; the boxes borrow DejaVu Sans
# (fonts-dejavu-core) so that the screenshots show the text.
if ! grep -q '"MS Shell Dlg"="DejaVu Sans"' "$WINEPREFIX/system.reg"; then
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' /v "MS Shell Dlg" \
        /t REG_SZ /d "DejaVu Sans" /f </dev/null >/dev/null 2>&1
    wineserver -w
fi
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/answers"
: >"$work/started"
mkdir -p "$work/linked/ProgramData/VelkorDrivers" "$work/profile"
printf 'a browser profile' >"$work/profile/Preferences"
ln -s "$work/profile" "$work/linked/ProgramData/VelkorDrivers/window"
export VELKOR_BOX_ANSWERS="$(windows_path "$work/answers")"
export VELKOR_HOST_LINK="$(windows_path "$work/linked/ProgramData")"

# Wine's helpers first, with their streams on /dev/null, as wine-run.sh does.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
answer_boxes "$work/answers" "$artifacts" &
answerer=$!
status=0
wine "$@" || status=$?
kill "$answerer" 2>/dev/null || true
wineserver -k 2>/dev/null || true

# A blank screen would have no spread of colours at all. Debian's ImageMagick by
# its full path: another convert may come first on PATH.
for shot in "$artifacts"/*.png; do
    [ "$shot" -nt "$work/started" ] || continue # only this run's
    spread=$(/usr/bin/convert "$shot" -format '%[fx:standard_deviation]' info:)
    echo "screenshot: $shot (colour spread $spread)"
    awk -v s="$spread" 'BEGIN { exit !(s > 0.01) }' || status=1
done
exit $status
