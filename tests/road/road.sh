#!/bin/sh
# The whole road under Wine: the road test program runs on the virtual display of
# answer_boxes.sh, which answers its boxes, in a prefix of its own. The host does
# what a Windows program cannot: it runs the support server (the native build's
# velkor-server) and its commands, and walks the installed interface's page in the
# browser, each when the program asks through files in one shared folder.
#   road.sh PREFIX ARTIFACTS SERVER ROAD_TEST.exe [-- WALK_COMMAND...]
# Without a walk the program runs without a display (through wine-run.sh), and
# nobody answers boxes. The folder is VELKOR_ROAD_HOST (a Windows name on drive
# Z:), the server's address VELKOR_ROAD_SERVER.
#  - A command: the program writes its words, one per line, to "ask-N"; the host
#    runs "SERVER words... --data DATA" and writes "out-N", "err-N", then "exit-N".
#    Words beginning "velkor-release" run the release tool beside SERVER instead,
#    without the data folder.
#  - The walk: the program writes "asked"; the walk runs as WALK_COMMAND --wine
#    PREFIX -- <the installed VelkorDrivers.exe>, and its exit status is written to
#    "exit".
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1 artifacts=$2 server=$3 program=$4
shift 4
walks=false
if [ "${1:-}" = "--" ]; then shift; walks=true; fi
if [ ! -x "$server" ]; then
  echo "road.sh: no support server at $server: the native build makes it, before this one" >&2
  exit 1
fi
drive="$prefix/drive_c"
title="ולקור דרייברים"
work=$(mktemp -d)
data="$work/server"
serving="" answering="" walker=""
trap 'kill $walker $answering $serving 2>/dev/null || true; mkdir -p "$artifacts"; cp "$work/serve.log" "$artifacts/road-server.log" 2>/dev/null || true; rm -rf "$work"' EXIT

# The day begins on a machine without the product, whatever an earlier run left.
rm -rf "$drive/Program Files/Velkor Drivers" "$drive/ProgramData/VelkorDrivers" \
    "$drive/users/Public/Desktop/$title.lnk" "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/$title.lnk"

"$server" serve --listen 127.0.0.1:0 --data "$data" >"$work/serve.log" 2>&1 &
serving=$!
url=""
for _ in $(seq 300); do
  url=$(sed -n 's/^velkor-server: listening on //p' "$work/serve.log")
  [ -n "$url" ] && break
  kill -0 "$serving" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "road.sh: the support server did not start:" >&2
  cat "$work/serve.log" >&2
  exit 1
fi

answer_commands() {
  n=0
  while :; do
    while [ ! -f "$work/ask-$n" ]; do sleep 0.1; done
    set --
    while IFS= read -r word; do set -- "$@" "$word"; done <"$work/ask-$n"
    status=0
    if [ "${1:-}" = velkor-release ]; then
        shift
        "$(dirname "$server")/velkor-release" "$@" >"$work/out-$n" 2>"$work/err-$n" </dev/null || status=$?
    else
        "$server" "$@" --data "$data" >"$work/out-$n" 2>"$work/err-$n" </dev/null || status=$?
    fi
    echo "$status" >"$work/exit-$n.new"
    mv "$work/exit-$n.new" "$work/exit-$n"
    n=$((n + 1))
  done
}

walk_when_asked() {
  while [ ! -f "$work/asked" ]; do sleep 0.2; done
  status=0
  # Within the program's own wait for it, so that a hung walk is reported.
  timeout 540 "$@" --wine "$prefix" -- "$drive/Program Files/Velkor Drivers/VelkorDrivers.exe" || status=$?
  echo "$status" >"$work/exit.new"
  mv "$work/exit.new" "$work/exit"
}

answer_commands &
answering=$!
export VELKOR_ROAD_SERVER="$url"
export VELKOR_ROAD_HOST="$(printf 'Z:%s' "$work" | tr / '\\')"
if ! $walks; then
    wine_run="$here/../support/wine-run.sh"
    "$wine_run" "$prefix" --prepare
    status=0
    "$wine_run" "$prefix" "$program" || status=$?
    "$wine_run" "$prefix" --shutdown
    exit $status
fi
walk_when_asked "$@" &
walker=$!
"$here/../app/uninstall/answer_boxes.sh" "$prefix" "$artifacts" "$program"
