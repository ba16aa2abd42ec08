#!/usr/bin/env bash
# The panel's sign-in under attack: figures to read, never a test. Uses the
# release build of the "server" preset (as server_figures.sh):
#
#   cmake --preset server && cmake --build --preset server --target velkor-server velkor_fleet_sim_main
#   bench/server_sign_ins.sh [CONCURRENT] [SECONDS]     # 400, 30
#
# On SQLite, one admin account: the server's peak resident memory while
# CONCURRENT sign-ins with wrong passwords arrive at once from 200 loopback
# addresses (each costs a 64 MiB password hash when it gets its turn), with what
# they were answered; then how fast one address may sign in before it is held
# back, and what it may do for SECONDS after (sequential attempts, one client).
set -euo pipefail

concurrent=${1:-400}
span=${2:-30}
source "$(dirname "$0")/server_lib.sh"

mkdir -p "$work/data"
echo "bench password one" | "$server" user add dana --role admin --data "$work/data" >/dev/null
start_server sign-ins "$work/data" --listen 127.0.0.1:0
port=${url##*:}
echo "server: release build, SQLite, $(nproc) cores; idle: $(grep VmRSS "/proc/$pid/status" | awk '{print $2, $3}')"

python3 - "$port" "$concurrent" "$span" "$pid" <<'PY'
import json, socket, sys, threading, time
port, concurrent, span, pid = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]

def sign_in(name, password, source):
    body = json.dumps({"name": name, "password": password}).encode()
    request = (f"POST /panel/api/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return int(answer.split(b" ", 2)[1]) if answer else 0

def rss():
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

peak, flooding = rss(), True
def watch():
    global peak
    while flooding:
        peak = max(peak, rss())
        time.sleep(0.005)
watcher = threading.Thread(target=watch)
watcher.start()
statuses = [0] * concurrent
def one(i):
    statuses[i] = sign_in("dana" if i % 2 else f"nobody{i}", f"wrong {i}", f"127.0.2.{1 + i % 200}")
start = time.monotonic()
threads = [threading.Thread(target=one, args=(i,)) for i in range(concurrent)]
for t in threads: t.start()
for t in threads: t.join()
took = time.monotonic() - start
flooding = False
watcher.join()
counts = {s: statuses.count(s) for s in sorted(set(statuses))}
print(f"{concurrent} concurrent sign-ins from 200 addresses: peak resident memory {peak / 1024:.0f} MiB "
      f"(goal under 300 MiB), all answered in {took:.1f} s; answers {counts}")

# One address, one attempt after another: how many pass, how fast, before the first 429.
source, passed, start = "127.0.3.1", 0, time.monotonic()
while sign_in("nobody", "wrong", source) != 429:
    passed += 1
burst = time.monotonic() - start
print(f"one address: {passed} sign-ins in {burst:.1f} s ({passed / burst:.1f} a second) before it was held back")
passed, tried, start = 0, 0, time.monotonic()
while time.monotonic() - start < span:
    tried += 1
    passed += sign_in("nobody", "wrong", source) != 429
    time.sleep(0.1)
print(f"then, trying ten times a second for {span:.0f} s: {passed} of {tried} passed "
      f"({passed / span:.2f} a second)")
PY
echo "server's peak resident memory over the whole run (VmHWM): $(peak_memory "$pid")"
