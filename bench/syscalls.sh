#!/usr/bin/env bash
# System calls per request, by name, of one pinned qvserve under wrk.
#
# Counts repeat between runs where timings on a shared machine do not; a
# call that appears once per request (a getpid from a loop lookup, a send
# that could have been batched) shows here as a 1.0 that was not there.
#
#   bench/syscalls.sh                                  bench_asgi:hello, /
#   APP=bench_asgi:starlette_app bench/syscalls.sh
#   APP=bench_plain:app CONNECTIONS=16 bench/syscalls.sh
#   CORE=0 WRK_CORES=2-3 DURATION=3s QV_ARGS="--blocking-threads 4" bench/syscalls.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=bench/lib.sh
. bench/lib.sh
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
APP=${APP:-bench_asgi:hello}
URL_PATH=${URL_PATH:-/}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-3s}
CORE=${CORE:-0}
WRK_CORES=${WRK_CORES:-2-3}
read -r -a qv_args <<<"${QV_ARGS:-}"
command -v strace >/dev/null || { echo "syscalls: strace not installed" >&2; exit 2; }
command -v wrk >/dev/null || { echo "syscalls: wrk not installed" >&2; exit 2; }
cmake --build build-release --target qvserve libqvcore >/dev/null

tmp=$(mktemp -d)
tracer=""
cleanup() {
  [ -z "$tracer" ] || kill -INT "$tracer" 2>/dev/null || true
  stop_server
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(free_port)
taskset -c "$CORE" build-release/qvserve --host 127.0.0.1 --port "$port" --app-dir bench/apps \
  "${qv_args[@]}" "$APP" >/dev/null 2>&1 &
server_pid=$!
wait_ready "$port" "$server_pid" "$URL_PATH"
# Warm up first: imports, first-request paths and buffer growth stay out.
taskset -c "$WRK_CORES" wrk -t2 -c"$CONNECTIONS" -d1s "http://127.0.0.1:$port$URL_PATH" >/dev/null
strace -c -f -p "$server_pid" -o "$tmp/counts" 2>/dev/null &
tracer=$!
sleep 0.5
out=$(taskset -c "$WRK_CORES" wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$port$URL_PATH")
kill -INT "$tracer"
wait "$tracer" || true
tracer=""
n=$(wrk_requests "$out")
errors=$(wrk_errors "$out")
echo "$APP $URL_PATH, $CONNECTIONS connections, $n requests under strace${errors:+ ($errors)}, server on CPU $CORE"
awk -v n="$n" '
  $NF == "total" { total = $4; next }
  NR > 2 && $4 ~ /^[0-9]+$/ { printf "%-16s %8.3f per request\n", $NF, $4 / n }
  END { printf "%-16s %8.3f per request\n", "all", total / n }' "$tmp/counts"
