#!/usr/bin/env bash
# The support server's figures under a simulated fleet, on SQLite and on
# PostgreSQL, with the simulator on the same machine: figures to read, never a
# test. Uses the release build of the "server" preset:
#
#   cmake --preset server && cmake --build --preset server --target velkor-server velkor_fleet_sim_main
#   bench/server_figures.sh [MACHINES] [ENGINES]      # 10000, "sqlite postgres"
#
# For each engine, on a fresh data folder: a catalogue of 100 packages with
# 10,000 hardware IDs each (1,000,000 in all); the machines enrolled and
# first-reported; a tenth of them given a scan job; a full cycle (jobs, statuses,
# report, a twelfth asking the catalogue with 300 hardware IDs); a cycle in which
# nothing changes, for the database's growth; the server's peak memory.
set -euo pipefail

machines=${1:-10000}
engines=${2:-"sqlite postgres"}
threads=${VELKOR_SIM_THREADS:-24}
source "$(dirname "$0")/server_lib.sh"

# The catalogue's hardware IDs: the same makers as the simulator's devices.
python3 - "$work" <<'EOF'
import random, sys
random.seed(7)
vendors = [0x8086, 0x10EC, 0x10DE, 0x1002, 0x14E4, 0x168C, 0x1B21, 0x1022, 0x1912, 0x8087, 0x046D, 0x0BDA]
for p in range(100):
    with open(f"{sys.argv[1]}/hwids-{p}.txt", "w") as f:
        for _ in range(10000):
            f.write("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X\n" % (random.choice(vendors), random.randrange(65536), random.randrange(1 << 32)))
EOF
head -c 1000000 /dev/urandom >"$work/driver.exe"

for engine in $engines; do
  data=$work/$engine
  mkdir -p "$data"
  db=()
  if [ "$engine" = postgres ]; then
    db=(--db "$(start_postgres)")
  fi
  vs() { "$server" "$@" --data "$data" "${db[@]}"; }
  echo "== $engine, $machines machines"
  vs tenant add Fleet >/dev/null
  key=$(vs key create --tenant Fleet)
  start=$(seconds)
  for p in $(seq 0 99); do
    vs package add "$work/driver.exe" --name "Driver $p" --class Net --version "2.$p" --type exe \
      --hwid-file "$work/hwids-$p.txt" --everyone >/dev/null
  done
  echo "catalogue of 1,000,000 hardware IDs added in $(elapsed "$start" "$(seconds)") s"

  start_server "$engine" "$data" --listen 127.0.0.1:0 "${db[@]}"
  simulate() { "$sim" --server "$url" --key "$key" --machines "$machines" --threads "$threads" --state "$work/$engine.tokens" "$@"; }

  echo "-- enrolment and first report of every machine"
  simulate --catalogue-share 0 || true
  start=$(seconds)
  seq -f 'sim-%05g' 1 10 "$machines" | \
    xargs -P 2 -I M "$server" job add --machine M --scan --data "$data" "${db[@]}" >/dev/null
  echo "-- a full cycle ($(( (machines + 9) / 10 )) scan jobs queued in $(elapsed "$start" "$(seconds)") s)"
  simulate || true
  if [ "$engine" = sqlite ]; then
    size() { du -cb "$data"/*.db* | tail -1 | cut -f1; }
  else
    size() { du -sb "$(readlink "$work/pg")/data/base" | cut -f1; }
  fi
  before=$(size)
  echo "-- a cycle in which nothing changes"
  simulate --catalogue-share 0 || true
  after=$(size)
  echo "database growth: $(( (after - before) / machines )) bytes per machine per cycle, $(( (after - before) * 24 / machines )) a day of hourly cycles"
  echo "server peak memory: $(peak_memory "$pid")"
  stop_server "$pid"
  if [ "$engine" = postgres ]; then "$root/tests/support/postgres-test-server.sh" stop "$work/pg" >/dev/null; fi
done
