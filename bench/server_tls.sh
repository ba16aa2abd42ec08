#!/usr/bin/env bash
# Full TLS handshakes a second that the support server completes, per core of
# its own: figures to read, never a test. Uses the release build of the "server"
# preset (as server_figures.sh) and openssl's s_time as the client, on the same
# machine, every connection a new session (as the Windows client's requests are).
#
#   bench/server_tls.sh [SECONDS]      # 10, for each key: RSA 2048 and ECDSA P-256
set -euo pipefail

span=${1:-10}
source "$(dirname "$0")/server_lib.sh"

for kind in rsa ecdsa; do
  if [ "$kind" = rsa ]; then key=(-newkey rsa:2048); else key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256); fi
  openssl req -x509 "${key[@]}" -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/$kind.key" -out "$work/$kind.pem" 2>/dev/null
  mkdir -p "$work/$kind"
  start_server "$kind" "$work/$kind" --listen 127.0.0.1:0 --tls-cert "$work/$kind.pem" --tls-key "$work/$kind.key"
  before=$(cpu_seconds "$pid")
  out=$(openssl s_time -connect "${url#https://}" -new -time "$span" 2>&1 | grep 'connections in' | head -1)
  used=$(python3 -c "print($(cpu_seconds "$pid") - $before)")
  stop_server "$pid"
  # "N connections in T.TTs; X connections/user sec, bytes read 0"
  python3 - "$kind" "$out" "$used" "$span" <<'PY'
import re, sys
kind, line, used, span = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
count = int(re.match(r"(\d+) connections in", line).group(1))
print(f"{kind}: {count} full handshakes in {span:.0f} s ({count / span:.0f} a second, client beside it); "
      f"server CPU {used:.2f} s: {count / used:.0f} handshakes per second of one core" if used else line)
PY
done
