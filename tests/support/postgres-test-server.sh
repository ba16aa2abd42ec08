#!/usr/bin/env bash
# A throwaway PostgreSQL server for one test run, never the machine's own cluster.
#
#   postgres-test-server.sh start LINK   makes a cluster in a fresh folder under
#                                        /tmp, starts it, points the symbolic link
#                                        LINK at that folder and writes the
#                                        connection URL into LINK/url
#   postgres-test-server.sh stop LINK    stops that server and removes its folder
#   postgres-test-server.sh pause LINK   stops that server, keeping its folder
#   postgres-test-server.sh resume LINK  starts it again, as it was started
#
# The server listens on a Unix socket in its own folder only (no TCP), so the port
# just names the socket file; a random one keeps a second run's server (another
# build tree) apart in the shared-memory keys it derives from the port. The folder
# lives under /tmp, not in the build tree, because a socket path must stay under
# 108 bytes and, when we run as root, the postgres user must be able to reach it.
set -euo pipefail

bin=${VELKOR_POSTGRES_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
if [ ! -x "$bin/initdb" ]; then
  echo "postgres-test-server: no PostgreSQL server programs (Debian's postgresql package)" >&2
  exit 1
fi

# initdb and the server refuse to run as root: then the postgres system user runs them.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop() {
  local link=$1 dir
  [ -L "$link" ] || return 0
  dir=$(readlink "$link")
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null || true
  fi
  rm -rf -- "$dir"
  rm -f -- "$link"
}

start() {
  local link=$1 dir port
  stop "$link" # what an interrupted run left behind
  dir=$(mktemp -d /tmp/velkor-pg.XXXXXX)
  [ "$(id -u)" -ne 0 ] || chown postgres: "$dir"
  port=$((20000 + RANDOM % 30000))
  as_owner "$bin/initdb" -D "$dir/data" -A trust -U velkor -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; rm -rf -- "$dir"; exit 1; }
  # Durability buys nothing in a server that lives for one test run; a short
  # deadlock timeout lets the deadlock test finish quickly.
  local options="-k $dir -p $port -c listen_addresses='' -c max_connections=200 -c deadlock_timeout=100ms"
  options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  echo "$options" >"$dir/options"
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" start >/dev/null ||
    { cat "$dir/server.log" >&2; rm -rf -- "$dir"; exit 1; }
  mkdir -p "$(dirname "$link")"
  ln -sfn "$dir" "$link"
  echo "postgresql://velkor@/postgres?host=$dir&port=$port" >"$dir/url"
}

# A database outage for a test of a server that lives through it.
pause() {
  local dir
  dir=$(readlink "$1")
  as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
}

resume() {
  local dir
  dir=$(readlink "$1")
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/options")" start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 1; }
}

case "${1:-}" in
  start | stop | pause | resume) [ $# -eq 2 ] || { echo "usage: $0 start|stop|pause|resume LINK" >&2; exit 2; }; "$1" "$2" ;;
  *) echo "usage: $0 start|stop|pause|resume LINK" >&2; exit 2 ;;
esac
