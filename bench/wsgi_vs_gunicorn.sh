#!/usr/bin/env bash
# wrk on loopback against the same WSGI application served by
# `qvserve --blocking-threads 0` (one process, one event loop) and by Debian's
# gunicorn with one sync worker, in the same run: a Flask hello-world and a
# plain WSGI callable. Prints a Markdown table (requests/s, p99, ratio).
#
#   bench/wsgi_vs_gunicorn.sh            DURATION=10s CONNECTIONS=64 THREADS=2
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
apps=bench/apps

scripts/install-deps.sh >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build-release --target qvserve libqvcore >/dev/null

trap stop_server EXIT

# measure PORT -> "requests/s p99"
measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "http://127.0.0.1:$1/" >/dev/null  # warm-up
  local out rps p99
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$1/")
  rps=$(wrk_rps "$out")
  p99=$(wrk_p99 "$out")
  wrk_warn "$out"
  echo "$rps $p99"
}

run_qvserve() {  # run_qvserve MODULE:ATTR -> "rps p99"
  local port; port=$(free_port)
  build-release/qvserve --host 127.0.0.1 --port "$port" --blocking-threads 0 \
    --app-dir "$apps" "$1" >/dev/null &
  server_pid=$!
  wait_ready "$port" "$server_pid"
  measure "$port"
  stop_server
}

run_gunicorn() {  # run_gunicorn MODULE:ATTR -> "rps p99"
  local port; port=$(free_port)
  gunicorn --workers 1 --worker-class sync --bind "127.0.0.1:$port" --chdir "$apps" \
    --log-level warning "$1" >/dev/null 2>&1 &
  server_pid=$!
  wait_ready "$port" "$server_pid"
  measure "$port"
  stop_server
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION on 127.0.0.1, $(nproc) CPUs"
echo
echo "| application | server | requests/s | p99 |"
echo "|---|---|---|---|"
for app in bench_flask:app bench_plain:application; do
  read -r q_rps q_p99 < <(run_qvserve "$app")
  read -r g_rps g_p99 < <(run_gunicorn "$app")
  echo "| $app | qvserve --blocking-threads 0 | $q_rps | $q_p99 |"
  echo "| $app | gunicorn, 1 sync worker | $g_rps | $g_p99 |"
  ratios+=("$app $(awk -v a="$q_rps" -v b="$g_rps" 'BEGIN { printf "%.1fx", a / b }')")
done
echo
echo "qvserve / gunicorn requests/s:"; printf "  %s\n" "${ratios[@]}"
