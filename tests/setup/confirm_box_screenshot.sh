#!/bin/sh
# Shows the setup's real confirmation box on a virtual display, checks its title
# and keeps a screenshot of it as a test artefact.
#   confirm_box_screenshot.sh SETUP.exe SCREENSHOT.png PREFIX
# The box gets a Wine prefix of its own: the shared one runs without a display.
set -eu
setup=$1
shot=$2
export WINEPREFIX="$3" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
title="ולקור דרייברים – התקנה"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init </dev/null >/dev/null 2>&1
    wineserver -w
fi
mkdir -p "$(dirname "$shot")"
rm -f "$shot"

xvfb-run -a -s "-screen 0 1024x640x24" sh -c '
    setup=$1 shot=$2 title=$3
    wine "$setup" </dev/null >/dev/null 2>&1 &
    found=""
    for _ in $(seq 1 150); do
        if xwininfo -root -tree 2>/dev/null | grep -F -q "\"$title\""; then found=1; break; fi
        sleep 0.2
    done
    [ -n "$found" ] && sleep 1 && import -window root "$shot"
    wineserver -k
    [ -n "$found" ]
' sh "$setup" "$shot" "$title" || { echo "no window titled \"$title\" appeared"; exit 1; }

# A blank screen would have no spread of colours at all.
# Debian's ImageMagick by its full path: another convert may come first on PATH.
spread=$(/usr/bin/convert "$shot" -format '%[fx:standard_deviation]' info:)
echo "screenshot: $shot (colour spread $spread)"
awk -v s="$spread" 'BEGIN { exit !(s > 0.01) }'
