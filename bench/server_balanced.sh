#!/usr/bin/env bash
# One support server process against two behind HAProxy, on one PostgreSQL
# database: figures to read, never a test. Uses the release build of the
# "server" preset (as server_figures.sh) and Debian's haproxy.
#
#   bench/server_balanced.sh [MACHINES]      # 10000
#
# For each layout, on a fresh database: every machine enrolled and first-reported,
# then a full cycle with scan jobs for a tenth of them.
set -euo pipefail

machines=${1:-10000}
threads=${VELKOR_SIM_THREADS:-24}
source "$(dirname "$0")/server_lib.sh"

for processes in 1 2; do
  data=$work/data-$processes
  mkdir -p "$data"
  "$root/tests/support/postgres-test-server.sh" stop "$work/pg" >/dev/null 2>&1 || true
  db=(--db "$(start_postgres)")
  "$server" tenant add Fleet --data "$data" "${db[@]}" >/dev/null
  key=$("$server" key create --tenant Fleet --data "$data" "${db[@]}")
  backends=()
  for i in $(seq "$processes"); do
    start_server "server-$processes-$i" "$data" --listen 127.0.0.1:0 "${db[@]}"
    backends+=("${url#http://}")
  done
  if [ "$processes" -gt 1 ]; then
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    {
      printf 'defaults\n  mode http\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n'
      printf 'frontend fleet\n  bind 127.0.0.1:%s\n  default_backend servers\n' "$port"
      printf 'backend servers\n  balance roundrobin\n'
      for i in "${!backends[@]}"; do printf '  server s%s %s\n' "$i" "${backends[$i]}"; done
    } >"$work/haproxy.cfg"
    /usr/sbin/haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
    url=http://127.0.0.1:$port
  fi
  simulate() { "$sim" --server "$url" --key "$key" --machines "$machines" --threads "$threads" --state "$work/tokens-$processes" "$@"; }
  echo "== $processes process(es) on PostgreSQL, $machines machines"
  echo "-- enrolment and first report of every machine"
  simulate --catalogue-share 0 | grep -E '^cycle|^ +(enroll|report) ' || true
  seq -f 'sim-%05g' 1 10 "$machines" | \
    xargs -P 2 -I M "$server" job add --machine M --scan --data "$data" "${db[@]}" >/dev/null
  echo "-- a full cycle"
  simulate --catalogue-share 0 | grep -E '^cycle|^ +(jobs|job status|report) ' || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
done
