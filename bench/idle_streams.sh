#!/usr/bin/env bash
# Keep-alive connections that each took one streamed answer (a WSGI view
# returning a generator, bench/apps/bench_stream.py) and then idle, on the
# default start (blocking threads):
#   1. the health path's p50/p99 over HEALTH sequential requests with no such
#      connection, then with IDLE of them open;
#   2. the streamed view at wrk -cC for DURATION: requests/s, non-2xx and
#      socket errors, and the p99 of the health path from its own wrk -c1
#      meanwhile.
# With BEFORE=<qvserve binary> the same first for that build. Progress on
# stderr, Markdown on stdout. Other work on the machine shows in every
# figure: the script prints the load average beside them.
#
#   bench/idle_streams.sh    IDLE=1000 HEALTH=2000 C=500 DURATION=10s THREADS=4
#                            BEFORE= QVSERVE=
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
IDLE=${IDLE:-1000}
HEALTH=${HEALTH:-2000}
C=${C:-500}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
BEFORE=${BEFORE:-}
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
if [ -z "${QVSERVE:-}" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  cmake --build build-release --target qvserve >/dev/null
  QVSERVE=build-release/qvserve
fi
if [ "$(ulimit -n)" -lt $((IDLE + C + 100)) ]; then
  ulimit -n $((IDLE + C + 100)) 2>/dev/null || { echo "needs $((IDLE + C + 100)) descriptors" >&2; exit 1; }
fi

work=$(mktemp -d)
holder_pid="" side_pid=""
cleanup() {
  [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null || true
  [ -z "$side_pid" ] || kill "$side_pid" 2>/dev/null || true
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# run LABEL BINARY: one row of each table for that build.
run() {
  local label=$1 binary=$2 port before with out side errors
  port=$(free_port)
  "$binary" --host 127.0.0.1 --port "$port" --app-dir bench/apps --health-path /health \
    bench_stream >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_ready "$port" "$server_pid" /health
  echo "[$label] health, no idle connections" >&2
  before=$("$VELK_PYTHON" bench/idle_streams.py health "$port" "$HEALTH")
  echo "[$label] opening $IDLE connections that each take one streamed answer" >&2
  mkfifo "$work/hold.in"
  "$VELK_PYTHON" bench/idle_streams.py hold "$port" "$IDLE" <"$work/hold.in" >"$work/hold.out" &
  holder_pid=$!
  exec 9>"$work/hold.in"
  for _ in $(seq 1 6000); do
    grep -q ready "$work/hold.out" 2>/dev/null && break
    kill -0 "$holder_pid" 2>/dev/null || { echo "the holder failed" >&2; exit 1; }
    sleep 0.1
  done
  grep -q ready "$work/hold.out"
  echo "[$label] health, $IDLE idle connections" >&2
  with=$("$VELK_PYTHON" bench/idle_streams.py health "$port" "$HEALTH")
  exec 9>&-
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=""
  rm -f "$work/hold.in"
  echo "[$label] wrk -c$C on /gen for $DURATION, health from its own wrk -c1" >&2
  wrk -t1 -c1 -d"$DURATION" --latency "http://127.0.0.1:$port/health" >"$work/side.txt" 2>&1 &
  side_pid=$!
  out=$(wrk -t"$THREADS" -c"$C" -d"$DURATION" --latency "http://127.0.0.1:$port/gen" 2>&1)
  wait "$side_pid" || true
  side_pid=""
  side=$(cat "$work/side.txt")
  stop_server
  rows_health+="| $label | ${before% *} | ${before#* } | ${with% *} | ${with#* } |"$'\n'
  errors=$(wrk_errors "$out")
  rows_load+="| $label | $(wrk_rps "$out") | ${errors:-none} | $(wrk_p99 "$side") |"$'\n'
}

rows_health="" rows_load=""
[ -z "$BEFORE" ] || run before "$BEFORE"
run after "$QVSERVE"

echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
echo
echo "Health path, $HEALTH sequential requests (ms):"
echo
echo "| build | p50, none idle | p99, none idle | p50, $IDLE idle | p99, $IDLE idle |"
echo "|---|---:|---:|---:|---:|"
printf '%s' "$rows_health"
echo
echo "Streamed view at wrk -c$C -t$THREADS, $DURATION:"
echo
echo "| build | requests/s | errors | health p99 meanwhile |"
echo "|---|---:|---|---:|"
printf '%s' "$rows_load"
