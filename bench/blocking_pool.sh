#!/usr/bin/env bash
# The default start of a WSGI application (one loop plus blocking threads)
# against Debian's gunicorn, wrk on loopback, one process each, same run:
#   1. Flask hello-world: qvserve default start vs gunicorn with one gthread
#      worker of the same thread count, and vs one sync worker;
#   2. a view that sleeps 50 ms at c64: qvserve vs gunicorn gthread, against
#      the thread count's ceiling (threads / 50 ms);
#   3. the loop's own /health p99 while every pool thread runs CPU-bound
#      Python (the interpreter hand-over is the risk).
# Prints Markdown tables.
#
#   bench/blocking_pool.sh        DURATION=10s CONNECTIONS=64 WRK_THREADS=2 POOL=<cpus, 1..8>
#   ONLY=health bench/blocking_pool.sh   the third measurement alone
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
cpus=$(nproc)
POOL=${POOL:-$(( cpus < 1 ? 1 : (cpus > 8 ? 8 : cpus) ))}
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
apps=bench/apps

scripts/install-deps.sh >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build-release --target qvserve libqvcore >/dev/null

trap stop_server EXIT

# measure URL CONNECTIONS -> "requests/s p99"
measure() {
  local t=$(( $2 < WRK_THREADS ? $2 : WRK_THREADS ))
  wrk -t"$t" -c"$2" -d1s "$1" >/dev/null  # warm-up
  local out rps p99
  out=$(wrk -t"$t" -c"$2" -d"$DURATION" --latency "$1")
  rps=$(wrk_rps "$out")
  p99=$(wrk_p99 "$out")
  wrk_warn "$out"
  echo "$rps $p99"
}

port=""
start_qvserve() {
  port=$(free_port)
  # QV_FLAGS is split into flags on purpose.
  # shellcheck disable=SC2086
  build-release/qvserve --host 127.0.0.1 --port "$port" --health-path /health --app-dir "$apps" \
    ${QV_FLAGS:-} bench_pool:app >/dev/null &
  server_pid=$!
  wait_ready "$port" "$server_pid"
}
start_gunicorn() {  # start_gunicorn sync|gthread
  port=$(free_port)
  gunicorn --workers 1 --worker-class "$1" --threads "$POOL" --bind "127.0.0.1:$port" --chdir "$apps" \
    --log-level warning bench_pool:app >/dev/null 2>&1 &
  server_pid=$!
  wait_ready "$port" "$server_pid"
}

if [ "${ONLY:-}" != health ]; then
echo "wrk -t$WRK_THREADS -d$DURATION on 127.0.0.1, $cpus CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), pool of $POOL threads"
echo
echo "| view | server | connections | requests/s | p99 |"
echo "|---|---|---|---|---|"
start_qvserve; read -r q_rps q_p99 < <(measure "http://127.0.0.1:$port/" "$CONNECTIONS"); stop_server
echo "| hello | qvserve (default start, $POOL threads) | $CONNECTIONS | $q_rps | $q_p99 |"
start_gunicorn gthread; read -r t_rps t_p99 < <(measure "http://127.0.0.1:$port/" "$CONNECTIONS"); stop_server
echo "| hello | gunicorn, 1 gthread worker x $POOL | $CONNECTIONS | $t_rps | $t_p99 |"
start_gunicorn sync; read -r s_rps s_p99 < <(measure "http://127.0.0.1:$port/" "$CONNECTIONS"); stop_server
echo "| hello | gunicorn, 1 sync worker | $CONNECTIONS | $s_rps | $s_p99 |"

start_qvserve; read -r qs_rps qs_p99 < <(measure "http://127.0.0.1:$port/sleep" 64); stop_server
echo "| sleep 50 ms | qvserve (default start, $POOL threads) | 64 | $qs_rps | $qs_p99 |"
start_gunicorn gthread; read -r ts_rps ts_p99 < <(measure "http://127.0.0.1:$port/sleep" 64); stop_server
echo "| sleep 50 ms | gunicorn, 1 gthread worker x $POOL | 64 | $ts_rps | $ts_p99 |"

fi

# /health while every pool thread spins in Python: POOL connections keep
# /cpu busy in the background, one connection measures /health.
start_qvserve
wrk -t1 -c"$POOL" -d"$(( ${DURATION%s} + 3 ))s" "http://127.0.0.1:$port/cpu" >/dev/null &
load_pid=$!
sleep 1
read -r h_rps h_p99 < <(measure "http://127.0.0.1:$port/health" 1)
wait "$load_pid" || true
stop_server
echo "| /health beside $POOL busy /cpu views | qvserve (default start) | 1 | $h_rps | $h_p99 |"

[ "${ONLY:-}" = health ] && exit 0
ceiling=$(awk -v n="$POOL" 'BEGIN { printf "%.0f", n / 0.05 }')
echo
echo "qvserve / gunicorn gthread (hello): $(awk -v a="$q_rps" -v b="$t_rps" 'BEGIN { printf "%.2fx", a / b }')"
echo "qvserve / gunicorn sync (hello): $(awk -v a="$q_rps" -v b="$s_rps" 'BEGIN { printf "%.2fx", a / b }')"
echo "sleep 50 ms: qvserve at $(awk -v a="$qs_rps" -v c="$ceiling" 'BEGIN { printf "%.0f%%", 100 * a / c }') of the ceiling of $ceiling requests/s"
