#!/usr/bin/env bash
# Runs the product's main job on its demonstration data: builds the Linux build,
# starts the interface in demo mode (VELKOR_DEMO=1: a made-up computer, no script,
# no server) without a window, and the support server on its embedded database with
# a demo customer, a demo account, sample machines (enrolled and reported through
# the agents' protocol) and a sample package; prints the page's address and the
# control panel's, with the account's password. Their data folders are
# build/demo-data and build/demo-server (made afresh). Ctrl-C ends both. The Windows
# executables are built by scripts/test.sh (or: cmake --preset windows && cmake
# --build --preset windows).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset native >/dev/null
cmake --build --preset native --target velkor_drivers velkor-server >/dev/null

data="$(pwd)/build/demo-data"
mkdir -p "$data"
rm -f "$data/VelkorDrivers/instance.json"
# The program works with administrator rights only (root on Linux).
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo --preserve-env=VELKOR_DEMO,ProgramData)
export VELKOR_DEMO=1 ProgramData="$data"
"${sudo[@]}" build/native/bin/VelkorDrivers --nowindow &
app=$!
server_pid=""
trap 'kill "$app" $server_pid 2>/dev/null || true' EXIT INT TERM

# The support server and its control panel.
server_data="$(pwd)/build/demo-server"
rm -rf "$server_data"
server() { build/native/bin/velkor-server "$@" --data "$server_data"; }
customer="מרפאת הדגמה"
server tenant add "$customer"
key=$(server key create --tenant "$customer")
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$password" | server user add demo --role admin
# Its public address is what personalised setups carry, so the port is chosen first.
server_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
build/native/bin/velkor-server serve --listen "127.0.0.1:$server_port" --public-url "http://127.0.0.1:$server_port" \
  --data "$server_data" >"$server_data/serve.log" 2>&1 &
server_pid=$!
panel=""
for _ in $(seq 1 100); do
  panel=$(sed -n 's/^velkor-server: listening on //p' "$server_data/serve.log")
  [ -n "$panel" ] && break
  sleep 0.1
done
[ -n "$panel" ] || { echo "demo: the support server did not start; see $server_data/serve.log" >&2; exit 1; }
node tests/web/sample_fleet.mjs "$panel" "$key" 24 CLINIC
printf 'MZ demo driver package\n' >"$server_data/demo-package.exe"
server package add "$server_data/demo-package.exe" --name "Intel Ethernet I219-LM" --class Net --version 12.19.2.45 \
  --type exe --args /quiet --hwid 'PCI\VEN_8086&DEV_15BB' --everyone >/dev/null
# A second package at the start of its rollout, with two pilot machines.
printf 'MZ demo audio package\n' >"$server_data/demo-audio.exe"
server package add "$server_data/demo-audio.exe" --name "Realtek High Definition Audio" --class MEDIA \
  --version 6.0.9600.1 --type exe --args /s --hwid 'HDAUDIO\FUNC_01&VEN_10EC&DEV_0256' >/dev/null
for pilot in $(server machines --json | sed -n 's/.*"machineId": "\([^"]*\)".*/\1/p' | head -2); do
  server machine pilot "$pilot" on
done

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
echo "The support server's control panel, with 24 sample machines of \"$customer\":"
echo "  $panel/panel/   user: demo   password: $password"
echo "  (the first sign-in sets up an authenticator app: scan its QR code, or type its key into any TOTP app)"
echo "Ctrl-C ends both."
wait "$app"
