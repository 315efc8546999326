#!/usr/bin/env bash
# Slow readers of large bodies over time: SLOW clients each ask for a 4 MiB
# body (bench/apps/bench_overload.py, /big) and never read it
# (bench/slow_readers.py), while a normal client (wrk -t2 -c16, hello) runs
# STEP-long rounds. Prints, per round from the moment every reader's request
# is sent, the server's RSS at its end and the normal client's requests/s;
# then the RSS 2 s after the readers left. The server is pinned to CORE as
# in bench/served_paths.sh, wrk to WRK_CORES, the readers to READER_CORES.
#
#   bench/slow_readers_timeline.sh   BIN=build-release/qvserve APP=application ROUNDS=8
#                                    STEP=10 SLOW=1000 CORE=0 WRK_CORES=1-4 READER_CORES=5-7
# APP: application (WSGI, the default start) or asgi.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
BIN=${BIN:-build-release/qvserve}
APP=${APP:-application}
ROUNDS=${ROUNDS:-8}
STEP=${STEP:-10}
SLOW=${SLOW:-1000}
CORE=${CORE:-0}
WRK_CORES=${WRK_CORES:-1-4}
READER_CORES=${READER_CORES:-5-7}
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
if [ "$BIN" = build-release/qvserve ] && [ -z "${SKIP_BUILD:-}" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  cmake --build build-release --target qvserve libqvcore >/dev/null
fi

work=$(mktemp -d)
readers_pid=""
cleanup() {
  [ -z "$readers_pid" ] || kill "$readers_pid" 2>/dev/null || true
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(free_port)
taskset -c "$CORE" "$BIN" --host 127.0.0.1 --port "$port" --app-dir bench/apps \
  "bench_overload:$APP" >/dev/null 2>&1 &
server_pid=$!
wait_ready "$port" "$server_pid"
rss() { awk '/VmRSS/ {printf "%d", $2 / 1024}' "/proc/$server_pid/status"; }
normal() {
  local out
  out=$(taskset -c "$WRK_CORES" wrk -t2 -c16 -d"$1" --timeout 30s "http://127.0.0.1:$port/" 2>&1)
  wrk_rps "$out"
}

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $BIN ($APP), load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "server on core $CORE, wrk on $WRK_CORES, $SLOW readers on $READER_CORES"
before_rps=$(normal "${STEP}s")
before_rss=$(rss)
taskset -c "$READER_CORES" "$VELK_PYTHON" bench/slow_readers.py "$port" /big "$SLOW" >"$work/readers" &
readers_pid=$!
for _ in $(seq 1 600); do grep -q ready "$work/readers" && break; sleep 0.1; done
head="| | before |" rule="|---|---|" rss_row="| RSS, MiB | $before_rss |" rps_row="| normal client, requests/s | $before_rps |"
for i in $(seq 0 $((ROUNDS - 1))); do
  r=$(normal "${STEP}s")
  head+=" $((i * STEP))–$(((i + 1) * STEP)) s |"
  rule+="---|"
  rss_row+=" $(rss) |"
  rps_row+=" $r |"
done
kill "$readers_pid"
wait "$readers_pid" 2>/dev/null || true
readers_pid=""
sleep 2
echo
echo "$head readers gone 2 s |"
echo "$rule---|"
echo "$rss_row $(rss) |"
echo "$rps_row |"
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
