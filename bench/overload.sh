#!/usr/bin/env bash
# Overload, one run: qvserve beside gunicorn (one gthread worker, 8 threads)
# and uvicorn (one process) at the same loads, each server pinned to core
# CORE as in bench/served_paths.sh, wrk on WRK_CORES. Views of
# bench/apps/bench_overload.py:
#   1. a view that sleeps 1 s at c300 and c1000, qvserve's default start
#      (8 blocking threads) and gunicorn gthread: requests/s against the
#      8 requests/s the threads allow, and the p99 of /health (one more
#      connection, its own wrk) during it;
#   2. a view that answers at once at c64 and c1000 (aim: c1000 at least
#      0.9x c64);
#   3. an ASGI view that awaits 50 ms at c200, c300 and c1000, qvserve and
#      uvicorn (aim: qvserve at c1000 at least 0.9x uvicorn at c1000);
#   4. SLOW slow readers of a 4 MiB body (bench/slow_readers.py) against
#      the default start: the server's RSS and a normal client's rate
#      (hello, c16) before, during (two runs of DURATION) and after; with
#      BEFORE=<qvserve binary> the same again for that build; the readers
#      run on READER_CORES. SLOW_ONLY=1 runs this case alone.
# Progress on stderr, Markdown on stdout.
#
#   bench/overload.sh    DURATION=10s THREADS=4 CORE=0 WRK_CORES=1-4 SLOW=1000 BEFORE=
#                        READER_CORES=5-7 SLOW_ONLY=
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CORE=${CORE:-0}
WRK_CORES=${WRK_CORES:-1-4}
SIDE_CORE=${SIDE_CORE:-5}
SLOW=${SLOW:-1000}
BEFORE=${BEFORE:-}
READER_CORES=${READER_CORES:-5-7}
SLOW_ONLY=${SLOW_ONLY:-}
POOL=8
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
apps=bench/apps
if [ "$(nproc)" -lt 8 ]; then
  echo "needs 8 CPUs (server, wrk, the side client, the slow readers); this machine has $(nproc)" >&2
  exit 1
fi
[ -n "${SKIP_SETUP:-}" ] || scripts/install-deps.sh >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build-release --target qvserve libqvcore >/dev/null
if "$VELK_PYTHON" -c 'import httptools' 2>/dev/null; then uv_http=httptools; else uv_http=h11; fi

work=$(mktemp -d)
side_pid="" readers_pid=""
cleanup() {
  [ -z "$side_pid" ] || kill "$side_pid" 2>/dev/null || true
  [ -z "$readers_pid" ] || kill "$readers_pid" 2>/dev/null || true
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=""
# serve KIND [BINARY]: one server pinned to CORE; KIND qvserve, gunicorn or uvicorn.
serve() {
  port=$(free_port)
  case $1 in
    qvserve) taskset -c "$CORE" "${2:-build-release/qvserve}" --host 127.0.0.1 --port "$port" \
               --health-path /health --app-dir "$apps" bench_overload:application >/dev/null 2>&1 & ;;
    qvserve-asgi) taskset -c "$CORE" build-release/qvserve --host 127.0.0.1 --port "$port" \
               --app-dir "$apps" bench_overload:asgi >/dev/null 2>&1 & ;;
    gunicorn) taskset -c "$CORE" gunicorn --workers 1 --worker-class gthread --threads "$POOL" \
               --backlog 2048 --worker-connections 2000 --bind "127.0.0.1:$port" --chdir "$apps" \
               --log-level warning bench_overload:application >/dev/null 2>&1 & ;;
    uvicorn) taskset -c "$CORE" "$VELK_PYTHON" -m uvicorn --host 127.0.0.1 --port "$port" --app-dir "$apps" \
               --http "$uv_http" --loop uvloop --no-access-log --log-level warning --lifespan off \
               --backlog 2048 bench_overload:asgi >/dev/null 2>&1 & ;;
  esac
  server_pid=$!
  wait_ready "$port" "$server_pid"
}

# load URL CONNECTIONS [health]: requests/s and p99 of wrk on URL; with
# "health", also the p99 of /health from one more connection meanwhile, and
# no warm-up (its requests would still queue for the threads when the
# measured run starts).
load() {
  local url=$1 conns=$2 health=${3:-} out side=""
  echo "  wrk -c$conns $url" >&2
  if [ -z "$health" ]; then
    taskset -c "$WRK_CORES" wrk -t"$THREADS" -c"$conns" -d1s --timeout 30s "$url" >/dev/null 2>&1 || true
    sleep 1.5  # the warm-up's last requests end first
  else
    taskset -c "$SIDE_CORE" wrk -t1 -c1 -d"$DURATION" --timeout 30s --latency \
      "http://127.0.0.1:$port/health" >"$work/side" 2>&1 &
    side_pid=$!
  fi
  out=$(taskset -c "$WRK_CORES" wrk -t"$THREADS" -c"$conns" -d"$DURATION" --timeout 30s --latency "$url" 2>&1)
  if [ -n "$health" ]; then
    wait "$side_pid" || true
    side_pid=""
    side=$(wrk_p99 "$(cat "$work/side")")
    # wrk prints a p99 of 0 when no request was answered at all.
    [ "$(wrk_requests "$(cat "$work/side")")" != 0 ] || side="none_answered"
  fi
  wrk_warn "$out"
  local e; e=$(wrk_errors "$out")
  echo "$(wrk_rps "$out") $(wrk_p99 "$out") ${side:--} ${e:+(${e// /_})}"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD), $(nproc) CPUs, load average" \
  "at start $(cut -d' ' -f1-3 /proc/loadavg); servers on core $CORE, wrk -t$THREADS -d$DURATION on" \
  "cores $WRK_CORES, the /health client on core $SIDE_CORE"
echo "gunicorn $(gunicorn --version | awk '{print $NF}' | tr -d ')') (1 gthread worker x $POOL)," \
  "uvicorn $("$VELK_PYTHON" -c 'import uvicorn; print(uvicorn.__version__)') (--http $uv_http --loop uvloop)," \
  "$("$VELK_PYTHON" --version)"
echo
if [ -z "$SLOW_ONLY" ]; then
echo "| view | server | connections | requests/s | p99 | /health p99 during it | errors |"
echo "|---|---|---:|---:|---:|---:|---|"
declare -A R=()
# A fresh server for every case: requests a run leaves queued (a 1 s view
# at c1000 leaves two minutes of them) must not weigh on the next.
for s in qvserve gunicorn; do
  name="qvserve default start ($POOL threads)"
  [ "$s" = qvserve ] || name="gunicorn gthread ($POOL threads)"
  for c in 300 1000; do
    echo "$s" >&2
    serve "$s"
    read -r rps p99 hp99 err < <(load "http://127.0.0.1:$port/sleep" "$c" health)
    echo "| sleep 1 s | $name | $c | $rps | $p99 | ${hp99//_/ } | ${err//_/ } |"
    stop_server
  done
  for c in 64 1000; do
    serve "$s"
    read -r rps p99 _ err < <(load "http://127.0.0.1:$port/" "$c")
    R["$s|hello|$c"]=$rps
    echo "| hello | $name | $c | $rps | $p99 | | ${err//_/ } |"
    stop_server
  done
done
for s in qvserve-asgi uvicorn; do
  echo "$s" >&2
  name="qvserve (ASGI executor)"
  [ "$s" = qvserve-asgi ] || name="uvicorn"
  for c in 200 300 1000; do
    serve "$s"
    read -r rps p99 _ err < <(load "http://127.0.0.1:$port/wait" "$c")
    R["$s|wait|$c"]=$rps
    echo "| await 50 ms | $name | $c | $rps | $p99 | | ${err//_/ } |"
    stop_server
  done
done
echo
echo "Against the aims (sleep 1 s: the threads allow 8 requests/s):"
echo "- qvserve hello c1000 / c64: $(ratio "${R[qvserve|hello|1000]}" "${R[qvserve|hello|64]}")x (aim 0.9x);" \
  "gunicorn: $(ratio "${R[gunicorn|hello|1000]}" "${R[gunicorn|hello|64]}")x"
echo "- qvserve await c1000 / uvicorn c1000: $(ratio "${R[qvserve-asgi|wait|1000]}" "${R[uvicorn|wait|1000]}")x" \
  "(aim 0.9x); qvserve c300 / c200: $(ratio "${R[qvserve-asgi|wait|300]}" "${R[qvserve-asgi|wait|200]}")x"
fi

rss() { awk '/VmRSS/ {printf "%d", $2 / 1024}' "/proc/$server_pid/status"; }
# attack LABEL BINARY: one row of the slow-reader figures.
attack() {
  echo "slow readers: $1" >&2
  serve qvserve "$2"
  local r0 n0 r1 n1 r2 n2 r3 out
  r0=$(rss)
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c16 -d"$DURATION" "http://127.0.0.1:$port/" 2>&1); n0=$(wrk_rps "$out")
  taskset -c "$READER_CORES" "$VELK_PYTHON" bench/slow_readers.py "$port" /big "$SLOW" >"$work/readers" &
  readers_pid=$!
  for _ in $(seq 1 600); do grep -q ready "$work/readers" && break; sleep 0.1; done
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c16 -d"$DURATION" --timeout 30s "http://127.0.0.1:$port/" 2>&1)
  n1=$(wrk_rps "$out"); r1=$(rss)
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c16 -d"$DURATION" --timeout 30s "http://127.0.0.1:$port/" 2>&1)
  n2=$(wrk_rps "$out"); r2=$(rss)
  kill "$readers_pid"; wait "$readers_pid" 2>/dev/null || true
  readers_pid=""
  sleep 2
  r3=$(rss)
  echo "| $1 | $r0 MiB, $n0 | $r1 MiB, $n1 | $r2 MiB, $n2 | $r3 MiB |"
  stop_server
}
echo
echo "$SLOW clients each ask for a 4 MiB body and never read it (receive buffer 4 KiB); a normal client"
echo "(wrk -t2 -c16, hello) runs $DURATION before, twice during and RSS is read 2 s after:"
echo
echo "| build | before: RSS, requests/s | first $DURATION: RSS, requests/s | next $DURATION | after |"
echo "|---|---|---|---|---|"
[ -z "$BEFORE" ] || attack "before ($BEFORE)" "$BEFORE"
attack "this build" build-release/qvserve
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
