#!/usr/bin/env bash
# The support server's peak memory and time under catalogue requests built to cost
# it memory, from one enrolled machine on the same machine, on SQLite and on
# PostgreSQL: figures to read, never a test. Uses the release build of the
# "server" preset (cmake --build --preset server --target velkor-server); another
# build's folder, an older one say, with VELKOR_BENCH_BIN:
#
#   bench/server_catalogue.sh [ID_BYTES] [ENGINES]      # 40000, "sqlite postgres"
#
# Requests, each to a freshly started server whose peak is reset just before it
# (/proc/PID/clear_refs): one ID of ID_BYTES "&"; 8 MB of empty IDs (a body's
# cap of tiny values); as many IDs as the server takes; the heaviest request it takes (IDs as long and as split as taken, every
# key different, up to the keys in all); a real PC's (300 devices of eleven IDs).
set -euo pipefail

id_bytes=${1:-40000}
engines=${2:-"sqlite postgres"}
bench_needs_sim=0
source "$(dirname "$0")/server_lib.sh"

# The bodies; the bounds as src/server/catalogue/request_keys.h has them.
python3 - "$work" "$id_bytes" <<'PY'
import json, sys
work, id_bytes = sys.argv[1], int(sys.argv[2])
max_hwids, max_length, per_id, in_all = 50000, 512, 32, 250000
def write(name, ids):
    with open(f"{work}/{name}.json", "w") as f: json.dump({"hwids": ids}, f)
write("long", ["&" * id_bytes])
with open(f"{work}/empties.json", "w") as f:
    f.write('{"hwids":[' + ",".join(['""'] * ((8 * 1024 * 1024 - 16) // 3)) + "]}")
write("many", ["PCI\\VEN_10DE&DEV_%04X" % (i % 65536) for i in range(max_hwids)])
piece = (max_length - 8) // (per_id - 1)
write("heaviest", ["r%07d" % i + ("&" + "y" * (piece - 1)) * (per_id - 1) for i in range(in_all // per_id)])
real = []
for d in range(300):
    base = "PCI\\VEN_8086&DEV_%04X" % (0xA000 + d)
    real += [base + "&SUBSYS_00748086&REV_10", base + "&SUBSYS_00748086", base + "&CC_0C0330", base + "&CC_0C03",
             base + "&REV_10", base, "PCI\\VEN_8086&CC_0C0330", "PCI\\VEN_8086&CC_0C03", "PCI\\VEN_8086",
             "PCI\\CC_0C0330", "PCI\\CC_0C03"]
write("real", real)
PY
printf 'MZ driver' >"$work/driver.exe"

for engine in $engines; do
  data=$work/$engine
  mkdir -p "$data"
  db=()
  if [ "$engine" = postgres ]; then db=(--db "$(start_postgres)"); fi
  vs() { "$server" "$@" --data "$data" "${db[@]}"; }
  vs tenant add Fleet >/dev/null
  key=$(vs key create --tenant Fleet)
  vs package add "$work/driver.exe" --name Video --class DISPLAY --version 2 --type exe --hwid 'PCI\VEN_10DE' \
    --everyone >/dev/null
  echo "== $engine, $server"
  token=
  # Each request on a server of its own: memory freed is seldom given back, so a
  # request after another would only show what the first one left.
  for request in long empties many heaviest real; do
    start_server "$engine-$request" "$data" --listen 127.0.0.1:0 "${db[@]}"
    if [ -z "$token" ]; then
      token=$(curl -sS --max-time 30 -d "{\"enrollKey\":\"$key\",\"hostname\":\"PC\",\"machineId\":\"pc-1\"}" \
        "$url/api/enroll.php" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
    fi
    echo 5 >"/proc/$pid/clear_refs"
    held=$(grep VmRSS "/proc/$pid/status" | awk '{print $2}')
    start=$(seconds)
    status=$(curl -sS --max-time 300 -o "$work/answer.json" -w '%{http_code}' -H 'X-Machine-Id: pc-1' \
      -H "X-Machine-Token: $token" --data-binary "@$work/$request.json" "$url/api/catalog.php" || echo failed)
    took=$(elapsed "$start" "$(seconds)")
    peak=$(grep VmHWM "/proc/$pid/status" | awk '{print $2}')
    printf '%-9s %8d bytes: %s in %5s s, peak %5d MB (%+d MB over the %d MB the server held before)\n' "$request" \
      "$(stat -c %s "$work/$request.json")" "$status" "$took" $((peak / 1024)) $(((peak - held) / 1024)) $((held / 1024))
    stop_server "$pid"
  done
  if [ "$engine" = postgres ]; then "$root/tests/support/postgres-test-server.sh" stop "$work/pg" >/dev/null; fi
done
