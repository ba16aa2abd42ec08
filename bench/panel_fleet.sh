#!/usr/bin/env bash
# The control panel's fleet page for a big fleet: figures to read, never a test.
# Uses the release build of the "server" preset (as server_figures.sh) and the
# browser tests' npm packages (scripts/bootstrap.sh):
#
#   bench/panel_fleet.sh [MACHINES]      # 10000
#
# The machines are enrolled and first-reported by the simulator on SQLite; then
# Chromium signs in and opens the fleet (tests/web/fleet_page_figures.mjs).
set -euo pipefail

machines=${1:-10000}
source "$(dirname "$0")/server_lib.sh"

data=$work/data
mkdir -p "$data"
"$server" tenant add Fleet --data "$data" >/dev/null
key=$("$server" key create --tenant Fleet --data "$data")
password=$(head -c 12 /dev/urandom | base64)
echo "$password" | "$server" user add bench --role admin --data "$data" >/dev/null
totp=$("$server" user totp bench --data "$data")
start_server panel "$data" --listen 127.0.0.1:0
"$sim" --server "$url" --key "$key" --machines "$machines" --threads 24 --catalogue-share 0 >/dev/null
echo "== the fleet page with $machines machines"
node "$root/tests/web/fleet_page_figures.mjs" --url "$url" --name bench --password "$password" --totp-uri "$totp"
echo "server peak memory: $(peak_memory "$pid")"
