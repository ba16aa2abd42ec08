#!/bin/sh
# The whole road under Wine: the road test program runs on the virtual display of
# answer_boxes.sh, which answers its boxes, in a prefix of its own; this script
# walks the installed interface's page in the browser when the program asks,
# since the browser is a host program.
#   road.sh PREFIX ARTIFACTS ROAD_TEST.exe -- WALK_COMMAND...
# The program writes "asked" into the folder named by VELKOR_PAGE_WALK (a Windows
# path); the walk then runs as WALK_COMMAND --wine PREFIX -- <the installed
# VelkorDrivers.exe>, and its exit status is written to "exit" in that folder.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1 artifacts=$2 program=$3
shift 3
[ "${1:-}" = "--" ] && shift
drive="$prefix/drive_c"
title="ולקור דרייברים"
work=$(mktemp -d)
walker=""
trap 'kill "$walker" 2>/dev/null || true; rm -rf "$work"' EXIT

# The day begins on a machine without the product, whatever an earlier run left.
rm -rf "$drive/Program Files/Velkor Drivers" "$drive/ProgramData/VelkorDrivers" \
    "$drive/users/Public/Desktop/$title.lnk" "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/$title.lnk"

walk_when_asked() {
    while [ ! -f "$work/asked" ]; do sleep 0.2; done
    status=0
    # Within the program's own wait for it, so that a hung walk is reported.
    timeout 540 "$@" --wine "$prefix" -- "$drive/Program Files/Velkor Drivers/VelkorDrivers.exe" || status=$?
    echo "$status" >"$work/exit.new"
    mv "$work/exit.new" "$work/exit"
}
walk_when_asked "$@" &
walker=$!
export VELKOR_PAGE_WALK="$(printf 'Z:%s' "$work" | tr / '\\')"
"$here/../app/uninstall/answer_boxes.sh" "$prefix" "$artifacts" "$program"
