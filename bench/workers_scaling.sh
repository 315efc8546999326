#!/usr/bin/env bash
# wrk on loopback against the plain WSGI hello-world served by
# `qvserve --workers N --blocking-threads 0` for N = 1, 2 and 4. The server
# (parent and workers) is pinned with taskset to cores 0..N-1 and wrk to the
# last four cores, so each added worker brings one core of its own. Prints a
# Markdown table: requests/s, p99 and the factor over one worker.
#
#   bench/workers_scaling.sh            DURATION=10s CONNECTIONS=128 THREADS=4
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-128}
THREADS=${THREADS:-4}
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
apps=bench/apps
cpus=$(nproc)
if [ "$cpus" -lt 8 ]; then
  echo "needs 8 CPUs (4 for the server, 4 for wrk); this machine has $cpus" >&2
  exit 1
fi
wrk_cpus="$((cpus - 4))-$((cpus - 1))"

[ -n "${SKIP_SETUP:-}" ] || scripts/install-deps.sh >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build-release --target qvserve libqvcore >/dev/null

trap stop_server EXIT

wait_workers() {  # wait_workers LOGFILE N PID: every worker's loop is up
  for _ in $(seq 1 300); do
    [ "$(grep -c '^Event loop started' "$1" || true)" -ge "$2" ] && return 0
    kill -0 "$3" 2>/dev/null || { echo "server exited:" >&2; cat "$1" >&2; return 1; }
    sleep 0.1
  done
  echo "workers not ready" >&2; return 1
}

# run N -> "requests/s p99"
run() {
  local n=$1 port log out rps p99
  port=$(free_port)
  log=$(mktemp)
  taskset -c "0-$((n - 1))" build-release/qvserve --host 127.0.0.1 --port "$port" \
    --workers "$n" --blocking-threads 0 --app-dir "$apps" bench_plain:application >"$log" &
  server_pid=$!
  wait_workers "$log" "$n" "$server_pid"
  taskset -c "$wrk_cpus" wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "http://127.0.0.1:$port/" >/dev/null
  out=$(taskset -c "$wrk_cpus" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency \
    "http://127.0.0.1:$port/")
  rps=$(wrk_rps "$out")
  p99=$(wrk_p99 "$out")
  wrk_warn "$out"
  stop_server
  rm -f "$log"
  echo "$rps $p99"
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION on 127.0.0.1 (cores $wrk_cpus), server on cores 0..N-1, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| workers | requests/s | p99 | factor over 1 worker |"
echo "|---:|---:|---:|---:|"
base=""
for n in 1 2 4; do
  read -r rps p99 < <(run "$n")
  [ -z "$base" ] && base=$rps
  echo "| $n | $rps | $p99 | $(awk -v a="$rps" -v b="$base" 'BEGIN { printf "%.2f", a / b }') |"
done
