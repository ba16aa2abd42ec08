#!/usr/bin/env bash
# An agent's poll latency while thousands of clients hold half-sent headers, on
# plain HTTP and on TLS, and the server's peak memory under bodies of a method no
# route serves (PRI): figures to read, never a test. Uses the release build of the
# "server" preset (as server_figures.sh); all load comes from loopback addresses
# and stops by itself.
#
#   bench/server_slow_clients.sh [CLIENTS] [SECONDS] [ADDRESSES]   # 3000, 20, 1
#
# The clients come from ADDRESSES loopback addresses (127.0.0.2 and on), as many
# from each; they reconnect when cut, and each polls nothing. The poll is a GET of
# the jobs with an unknown machine's token, a new connection every 100 ms from
# 127.0.0.1: its answer (401) takes the same road through the listener as a real one.
set -euo pipefail

clients=${1:-3000}
span=${2:-20}
addresses=${3:-1}
bench_needs_sim=0
source "$(dirname "$0")/server_lib.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null

# flood_and_poll URL: prints the poll's p50/p99 and how many clients were held.
flood_and_poll() {
  python3 - "$1" "$clients" "$span" "$addresses" <<'PY'
import selectors, socket, ssl, sys, threading, time
url, clients, span, addresses = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
tls = url.startswith("https://")
host, port = url.split("//")[1].split(":")[0], int(url.rsplit(":", 1)[1])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
end = time.monotonic() + span
half = b"GET /api/jobs.php HTTP/1.1\r\nHost: a\r\nX-Pad: "

def open_one(i):
    s = socket.socket()
    s.settimeout(5)
    s.bind((f"127.0.0.{2 + i % addresses}", 0))
    s.connect((host, port))
    if tls:
        s = context.wrap_socket(s)
    s.sendall(half)
    s.setblocking(False)
    return s

held = {}
alive_counts, reconnects = [], [0]
def flood():
    # Keeps every client holding half a header, reconnecting those the server cut.
    while time.monotonic() < end:
        alive_now = 0
        for i in range(clients):
            if time.monotonic() >= end: break
            s = held.get(i)
            alive = False
            if s is not None:
                try:
                    alive = s.recv(1) != b""
                except (BlockingIOError, ssl.SSLWantReadError):
                    alive = True
                except OSError:
                    alive = False
            if alive:
                alive_now += 1
            else:
                if s is not None: s.close()
                held.pop(i, None)
                reconnects[0] += 1
                try: held[i] = open_one(i)
                except OSError: pass
        alive_counts.append(alive_now)
        time.sleep(0.2)

worker = threading.Thread(target=flood, daemon=True)
worker.start()
time.sleep(min(5, span / 4))  # the flood in place
polls = []
poll = f"GET /api/jobs.php HTTP/1.1\r\nHost: a\r\nX-Machine-Id: bench\r\nX-Machine-Token: none\r\nConnection: close\r\n\r\n".encode()
while time.monotonic() < end - 1:
    started = time.monotonic()
    try:
        s = socket.create_connection((host, port), timeout=60)
        if tls: s = context.wrap_socket(s)
        s.sendall(poll)
        got = s.recv(64)
        s.close()
        if got.startswith(b"HTTP/1.1"):
            polls.append(time.monotonic() - started)
    except OSError:
        pass
    time.sleep(0.1)
polls.sort()
pick = lambda q: polls[min(len(polls) - 1, int(q * len(polls)))] * 1000 if polls else float("nan")
print(f"{len(polls)} polls answered; p50 {pick(0.5):.1f} ms, p99 {pick(0.99):.1f} ms, max {pick(1.0):.1f} ms; "
      f"half-sent headers held open by the server per sweep: median {sorted(alive_counts)[len(alive_counts) // 2] if alive_counts else 0}"
      f" of {clients}; {reconnects[0]} connections opened (the first ones and after each close)")
PY
}

echo "server_slow_clients: $clients clients from $addresses address(es) for $span s, $(nproc) cores"
for mode in plain tls; do
  mkdir -p "$work/$mode"
  if [ "$mode" = plain ]; then
    start_server "$mode" "$work/$mode" --listen 127.0.0.1:0
  else
    start_server "$mode" "$work/$mode" --listen 127.0.0.1:0 --tls-cert "$work/tls.pem" --tls-key "$work/tls.key"
  fi
  echo "$mode: $(flood_and_poll "$url")"
  stop_server "$pid"
done

# PRI bodies: 16 clients each announcing 4 GB (half of them chunked) and pushing
# for 5 s as fast as the server takes them.
mkdir -p "$work/pri"
start_server pri "$work/pri" --listen 127.0.0.1:0
python3 - "$url" <<'PY'
import socket, sys, threading, time
port = int(sys.argv[1].rsplit(":", 1)[1])
end = time.monotonic() + 5
def push(chunked):
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            framing = b"Transfer-Encoding: chunked" if chunked else b"Content-Length: 4000000000"
            s.sendall(b"PRI /panel/x HTTP/1.1\r\nHost: a\r\n" + framing + b"\r\n\r\n")
            piece = (b"10000\r\n" + b"p" * 65536 + b"\r\n") if chunked else b"p" * 65536
            while time.monotonic() < end: s.sendall(piece)
        except OSError:
            pass
threads = [threading.Thread(target=push, args=(i % 2 == 1,)) for i in range(16)]
for t in threads: t.start()
for t in threads: t.join()
PY
echo "PRI bodies for 5 s: server peak memory $(peak_memory "$pid")"
stop_server "$pid"
