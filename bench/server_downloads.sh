#!/usr/bin/env bash
# Many PCs downloading one large package at once, and what that costs the support
# server in memory: figures to read, never a test. Uses the release build of the
# "server" preset (as server_figures.sh), on SQLite.
#
#   bench/server_downloads.sh [PCS] [MEGABYTES]      # 200 PCs, 200 MB
#
# The PCs enrol and report first (the server's memory after that is the base);
# then in one cycle each asks the catalogue, is offered the package (every PC has
# its device) and downloads it, all at once.
set -euo pipefail

pcs=${1:-200}
megabytes=${2:-200}
source "$(dirname "$0")/server_lib.sh"

device='PCI\VEN_8086&DEV_15F3&SUBSYS_00008086'
data=$work/data
mkdir -p "$data"
"$server" tenant add Fleet --data "$data" >/dev/null
key=$("$server" key create --tenant Fleet --data "$data")
head -c "$((megabytes << 20))" /dev/urandom >"$work/driver.exe"
"$server" package add "$work/driver.exe" --name "Big driver" --class Net --version 9.9 --type exe \
  --hwid "$device" --everyone --data "$data" >/dev/null
rm "$work/driver.exe"
start_server downloads "$data" --listen 127.0.0.1:0
simulate() {
  "$sim" --server "$url" --key "$key" --machines "$pcs" --threads "$pcs" --shared-hwid "$device" \
    --state "$work/tokens" "$@"
}
simulate --catalogue-share 0 --download-share 0 >/dev/null
echo "== $pcs PCs, a $megabytes MB package"
echo "server memory after enrolment and first reports: $(peak_memory "$pid")"
start=$(seconds)
simulate --catalogue-share 1 --download-share 1 | grep -Ev '^ +(jobs|job status|report) '
echo "$pcs downloads of $megabytes MB at once in $(elapsed "$start" "$(seconds)") s;" \
  "server peak memory: $(peak_memory "$pid")"
