#!/usr/bin/env bash
# wrk on loopback against the same WSGI application served by
# `qvserve --blocking-threads 0` (one process, one event loop) and by Debian's
# gunicorn with one sync worker, in the same run: a Flask hello-world and a
# plain WSGI callable. Prints a Markdown table (requests/s, p99, ratio).
#
#   bench/wsgi_vs_gunicorn.sh            DURATION=10s CONNECTIONS=64 THREADS=2
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
apps=bench/apps

scripts/install-deps.sh >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build-release --target qvserve libqvcore >/dev/null

free_port() { "$VELK_PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_ready() {  # wait_ready PORT PID
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "http://127.0.0.1:$1/" && return 0
    kill -0 "$2" 2>/dev/null || { echo "server exited" >&2; return 1; }
    sleep 0.1
  done
  echo "server not ready on port $1" >&2; return 1
}

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

# measure PORT -> "requests/s p99"
measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "http://127.0.0.1:$1/" >/dev/null  # warm-up
  local out rps p99
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$1/")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "warning: $(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ')" >&2
  fi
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
