#!/usr/bin/env bash
# wrk on loopback against the same ASGI applications served by qvserve (one
# process, one executor thread) and by Debian's uvicorn (one process), in
# the same run: a bare hello-world and a Starlette hello-world at
# CONNECTIONS, and a handler that awaits 50 ms at SLOW_CONNECTIONS. uvicorn
# runs with --http httptools --loop uvloop when httptools is installed, else
# with h11 (the table says which). Prints a Markdown table.
#
#   bench/asgi_vs_uvicorn.sh    DURATION=10s CONNECTIONS=64 SLOW_CONNECTIONS=256 THREADS=2
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
SLOW_CONNECTIONS=${SLOW_CONNECTIONS:-256}
THREADS=${THREADS:-2}
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
apps=bench/apps

scripts/install-deps.sh >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build-release --target qvserve libqvcore >/dev/null

if "$VELK_PYTHON" -c 'import httptools' 2>/dev/null; then
  uv_http=httptools
else
  uv_http=h11
fi

trap stop_server EXIT

# measure PORT CONNECTIONS -> "requests/s p99"
measure() {
  wrk -t"$THREADS" -c"$2" -d1s "http://127.0.0.1:$1/" >/dev/null  # warm-up
  # The warm-up's last requests are still in flight when wrk leaves; the
  # measured run starts once they are answered, not on top of them.
  sleep 0.5
  local out rps p99
  out=$(wrk -t"$THREADS" -c"$2" -d"$DURATION" --latency "http://127.0.0.1:$1/")
  rps=$(wrk_rps "$out")
  p99=$(wrk_p99 "$out")
  wrk_warn "$out"
  echo "$rps $p99"
}

run_qvserve() {  # run_qvserve MODULE:ATTR CONNECTIONS -> "rps p99"
  local port; port=$(free_port)
  build-release/qvserve --host 127.0.0.1 --port "$port" --app-dir "$apps" "$1" >/dev/null &
  server_pid=$!
  wait_ready "$port" "$server_pid"
  measure "$port" "$2"
  stop_server
}

run_uvicorn() {  # run_uvicorn MODULE:ATTR CONNECTIONS -> "rps p99"
  local port; port=$(free_port)
  "$VELK_PYTHON" -m uvicorn --host 127.0.0.1 --port "$port" --app-dir "$apps" --http "$uv_http" \
    --loop uvloop --no-access-log --log-level warning --lifespan off "$1" >/dev/null 2>&1 &
  server_pid=$!
  wait_ready "$port" "$server_pid"
  measure "$port" "$2"
  stop_server
}

echo "wrk -t$THREADS on 127.0.0.1, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "uvicorn: --http $uv_http --loop uvloop, one process"
echo
echo "| application | connections | server | requests/s | p99 |"
echo "|---|---|---|---|---|"
ratios=()
for spec in "bench_asgi:hello $CONNECTIONS" "bench_asgi:starlette_app $CONNECTIONS" \
            "bench_asgi:wait50 $SLOW_CONNECTIONS"; do
  read -r app conns <<<"$spec"
  read -r q_rps q_p99 < <(run_qvserve "$app" "$conns")
  read -r u_rps u_p99 < <(run_uvicorn "$app" "$conns")
  echo "| $app | $conns | qvserve (asgi-loop) | $q_rps | $q_p99 |"
  echo "| $app | $conns | uvicorn | $u_rps | $u_p99 |"
  ratios+=("$app $(awk -v a="$q_rps" -v b="$u_rps" 'BEGIN { printf "%.2fx", a / b }')")
done
echo
echo "qvserve / uvicorn requests/s:"; printf "  %s\n" "${ratios[@]}"
