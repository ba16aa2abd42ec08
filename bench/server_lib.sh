# Shared by the support server's figure scripts (sourced, never run): the
# programs of the release build, a work folder cleaned on exit, PostgreSQL, and
# servers started in the background.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${VELKOR_BENCH_BIN:-$root/build/server/bin}
server=$bin/velkor-server
sim=$bin/velkor-fleet-sim
# A script that runs no simulator says so first: bench_needs_sim=0.
for program in "$server" $([ "${bench_needs_sim:-1}" = 1 ] && echo "$sim"); do
  [ -x "$program" ] || { echo "$(basename "$0"): $program is not built (see its header)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/tests/support/postgres-test-server.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

seconds() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.1f}')"; }

# Starts the test PostgreSQL server in the work folder; prints its URL.
start_postgres() {
  "$root/tests/support/postgres-test-server.sh" start "$work/pg" >/dev/null
  cat "$work/pg/url"
}

# start_server NAME DATA [serve arguments...]: serves in the background and sets
# url and pid; the server's output goes to $work/NAME.out and .log.
start_server() {
  local name=$1 data=$2
  shift 2
  "$server" serve --data "$data" "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do grep -q listening "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/$name.out")
  [ -n "$url" ] || { echo "$name did not start: $(cat "$work/$name.log")" >&2; exit 1; }
}

stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The server's peak resident memory so far.
peak_memory() { grep VmHWM "/proc/$1/status" | awk '{print $2, $3}'; }

# CPU seconds (user and system) the process has used.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
