#!/usr/bin/env bash
# The time and size of a backup, a restore and a migration of a simulated fleet,
# on SQLite and on PostgreSQL, the backup taken while the server runs: figures to
# read, never a test. Uses the release build of the "server" preset:
#   cmake --preset server && cmake --build --preset server --target velkor-server velkor_fleet_sim_main
#
#   bench/server_backup.sh [MACHINES] [ENGINES]      # 2000, "sqlite postgres"
set -euo pipefail

machines=${1:-2000}
engines=${2:-"sqlite postgres"}
threads=16
source "$(dirname "$0")/server_lib.sh"

pg=""
# The URL of database NAME on the test server (its URL names "postgres").
pgdb() { echo "$pg" | sed "s|/postgres?|/$1?|"; }
for engine in $engines; do
  data=$work/$engine
  mkdir -p "$data"
  db=()
  if [ "$engine" = postgres ]; then
    [ -n "$pg" ] || pg=$(start_postgres)
    psql "$pg" -qc "CREATE DATABASE fleet_$engine" >/dev/null
    db=(--db "$(pgdb "fleet_$engine")")
  fi
  vs() { "$server" "$@" --data "$data" "${db[@]}"; }
  echo "== $engine, $machines machines"
  vs tenant add Fleet >/dev/null
  key=$(vs key create --tenant Fleet)
  head -c 10000000 /dev/urandom >"$work/driver.exe"
  vs package add "$work/driver.exe" --name Driver --class Net --version 1 --type exe --hwid 'PCI\VEN_8086' --everyone >/dev/null
  start_server "$engine" "$data" --listen 127.0.0.1:0 "${db[@]}"
  "$sim" --server "$url" --key "$key" --machines "$machines" --threads "$threads" --state "$work/$engine.tokens" >/dev/null || true
  start=$(seconds)
  vs backup "$work/$engine-rows.tar.zst" --without-packages >/dev/null
  echo "backup while serving, without packages: $(elapsed "$start" "$(seconds)") s, $(stat -c %s "$work/$engine-rows.tar.zst") bytes"
  start=$(seconds)
  summary=$(vs backup "$work/$engine.tar.zst")
  echo "backup while serving: $(elapsed "$start" "$(seconds)") s, $(stat -c %s "$work/$engine.tar.zst") bytes (one 10 MB package): $summary"
  stop_server "$pid"
  restored=$work/$engine-restored
  target=()
  if [ "$engine" = postgres ]; then
    psql "$pg" -qc "CREATE DATABASE restored_$engine" >/dev/null
    target=(--db "$(pgdb "restored_$engine")")
  fi
  start=$(seconds)
  "$server" restore "$work/$engine.tar.zst" --data "$restored" "${target[@]}" >/dev/null
  echo "restore: $(elapsed "$start" "$(seconds)") s"
  if [ "$engine" = sqlite ]; then
    [ -n "$pg" ] || pg=$(start_postgres)
    psql "$pg" -qc "CREATE DATABASE migrated" >/dev/null
    start=$(seconds)
    vs migrate --to "$(pgdb migrated)" >/dev/null
    echo "migration to PostgreSQL: $(elapsed "$start" "$(seconds)") s"
  fi
done
echo "(machine: $(nproc) cores, $(uname -r); the simulator and the server on the same machine)"
