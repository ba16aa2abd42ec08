#!/usr/bin/env bash
# Runs the product's main job on its demonstration data: builds the Linux build,
# starts the interface in demo mode (VELKOR_DEMO=1: a made-up computer, no script,
# no server) without a window, and prints the page's address to open in a browser.
# Its data folder is build/demo-data. Ctrl-C ends it. The Windows executables are
# built by scripts/test.sh (or: cmake --preset windows && cmake --build --preset windows).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset native >/dev/null
cmake --build --preset native --target velkor_drivers >/dev/null

data="$(pwd)/build/demo-data"
mkdir -p "$data"
rm -f "$data/VelkorDrivers/instance.json"
# The program works with administrator rights only (root on Linux).
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo --preserve-env=VELKOR_DEMO,ProgramData)
export VELKOR_DEMO=1 ProgramData="$data"
"${sudo[@]}" build/native/bin/VelkorDrivers --nowindow &
app=$!
trap 'kill "$app" 2>/dev/null || true' EXIT INT TERM

instance="$data/VelkorDrivers/instance.json"
for _ in $(seq 1 300); do
  [ -s "$instance" ] && break
  kill -0 "$app" 2>/dev/null || { echo "demo: the program ended; see $data/VelkorDrivers/app.log" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$instance")
token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$instance")
echo "Velkor Drivers (demo) serves its page at:"
echo "  http://127.0.0.1:$port/?t=$token"
echo "State: $(curl -s -H "X-Token: $token" "http://127.0.0.1:$port/api/state" | head -c 200)…"
echo "Ctrl-C ends it."
wait "$app"
