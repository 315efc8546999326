#!/usr/bin/env bash
# wrk on loopback against the same ASGI applications served by qvserve (one
# process, one executor thread) and by Debian's uvicorn (one process), in
# the same run: a bare hello-world and a Starlette hello-world at
# CONNECTIONS, and a handler that awaits 50 ms at SLOW_CONNECTIONS. uvicorn
# runs with --http httptools --loop uvloop when httptools is installed, else
# with h11 (the table says which). Prints a Markdown table.
#
#   bench/asgi_vs_uvicorn.sh    DURATION=10s CONNECTIONS=64 SLOW_CONNECTIONS=256 THREADS=2
#                               WARMUP=3 FIRST_WARMUP=20 (seconds of load before measuring)
#
# CORE pins both servers to those cores and WRK_CORES pins wrk (taskset
# lists, e.g. CORE=0 WRK_CORES=2-5); APPS picks the applications; QV_ARGS
# and UV_ARGS add arguments (e.g. "--workers 4" to both).
#   CORE=0-3 WRK_CORES=4-7 CONNECTIONS=128 APPS=hello QV_ARGS="--workers 4" \
#     UV_ARGS="--workers 4" bench/asgi_vs_uvicorn.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
SLOW_CONNECTIONS=${SLOW_CONNECTIONS:-256}
THREADS=${THREADS:-2}
WARMUP=${WARMUP:-3}
FIRST_WARMUP=${FIRST_WARMUP:-20}
APPS=${APPS:-"hello starlette_app wait50"}
read -r -a qv_args <<<"${QV_ARGS:-}"
read -r -a uv_args <<<"${UV_ARGS:-}"
pin=()
[ -z "${CORE:-}" ] || pin=(taskset -c "$CORE")
wrk_pin=()
[ -z "${WRK_CORES:-}" ] || wrk_pin=(taskset -c "$WRK_CORES")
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

# Cores that were idle run at about half speed for their first 10-20 s of
# load on this VM, whichever server is measured: the first server gets
# FIRST_WARMUP seconds of load first, and every run WARMUP seconds.
warmup=$((FIRST_WARMUP + WARMUP))

# measure PORT CONNECTIONS -> "requests/s p99"
measure() {
  "${wrk_pin[@]}" wrk -t"$THREADS" -c"$2" -d"${warmup}s" "http://127.0.0.1:$1/" >/dev/null
  warmup=$WARMUP
  # The warm-up's last requests are still in flight when wrk leaves; the
  # measured run starts once they are answered, not on top of them.
  sleep 0.5
  local out rps p99 t0 t1 us
  t0=$(tree_cpu_ticks "$server_pid")
  out=$("${wrk_pin[@]}" wrk -t"$THREADS" -c"$2" -d"$DURATION" --latency "http://127.0.0.1:$1/")
  t1=$(tree_cpu_ticks "$server_pid")
  rps=$(wrk_rps "$out")
  p99=$(wrk_p99 "$out")
  us=$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v n="$(wrk_requests "$out")" \
    'BEGIN { printf "%.1f", (n > 0 ? t / hz / n * 1e6 : 0) }')
  wrk_warn "$out"
  echo "$rps $p99 $us"
}

run_qvserve() {  # run_qvserve MODULE:ATTR CONNECTIONS -> "rps p99 cpu-µs-per-request"
  local port; port=$(free_port)
  "${pin[@]}" build-release/qvserve --host 127.0.0.1 --port "$port" --app-dir "$apps" "${qv_args[@]}" "$1" \
    >/dev/null &
  server_pid=$!
  wait_ready "$port" "$server_pid"
  measure "$port" "$2"
  stop_server
}

run_uvicorn() {  # run_uvicorn MODULE:ATTR CONNECTIONS -> "rps p99 cpu-µs-per-request"
  local port; port=$(free_port)
  "${pin[@]}" "$VELK_PYTHON" -m uvicorn --host 127.0.0.1 --port "$port" --app-dir "$apps" --http "$uv_http" \
    --loop uvloop --no-access-log --log-level warning --lifespan off "${uv_args[@]}" "$1" >/dev/null 2>&1 &
  server_pid=$!
  wait_ready "$port" "$server_pid"
  measure "$port" "$2"
  stop_server
}

echo "wrk -t$THREADS on 127.0.0.1, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers on CPUs ${CORE:-any}, wrk on CPUs ${WRK_CORES:-any}; qvserve ${QV_ARGS:-}; uvicorn ${UV_ARGS:-}"
echo "uvicorn: --http $uv_http --loop uvloop"
echo
echo "| application | connections | server | requests/s | p99 | server CPU per request |"
echo "|---|---|---|---|---|---|"
ratios=()
for name in $APPS; do
  conns=$CONNECTIONS
  [ "$name" != wait50 ] || conns=$SLOW_CONNECTIONS
  app=bench_asgi:$name
  read -r q_rps q_p99 q_us < <(run_qvserve "$app" "$conns")
  read -r u_rps u_p99 u_us < <(run_uvicorn "$app" "$conns")
  echo "| $app | $conns | qvserve (asgi-loop) | $q_rps | $q_p99 | $q_us µs |"
  echo "| $app | $conns | uvicorn | $u_rps | $u_p99 | $u_us µs |"
  ratios+=("$app $(awk -v a="$q_rps" -v b="$u_rps" 'BEGIN { printf "%.2fx", a / b }')")
done
echo
echo "qvserve / uvicorn requests/s, load average at the end $(cut -d' ' -f1-3 /proc/loadavg):"
printf "  %s\n" "${ratios[@]}"
