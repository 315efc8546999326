#!/bin/sh
# Instructions per request through the WSGI bridge and the ASGI executor
# (per WebSocket message for BM_AsgiWsEcho), counted by callgrind.
#
# Runs each case of the bridge_bench Google Benchmark twice under
# valgrind --tool=callgrind, with LOW and HIGH fixed iteration counts, and
# prints (I(HIGH) - I(LOW)) / (HIGH - LOW): start-up, imports and the first
# request's warm-up cancel out. Counts repeat to a few instructions between
# runs, unlike timings on a shared machine.
#
#   bench/bridge_instructions.sh [build-dir]        (default: build)
#   CASES="BM_PlainCallable" LOW=200 HIGH=1200 bench/bridge_instructions.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/packages/qv-wsgi/bridge_bench
cases=${CASES:-"BM_PlainCallable BM_FlaskHello BM_ServeHello BM_AsgiHello BM_AsgiStarlette BM_AsgiWsEcho"}
low=${LOW:-200}
high=${HIGH:-1200}
[ -x "$bin" ] || { echo "bridge_instructions: $bin not built (QV_BENCH=ON)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "bridge_instructions: valgrind not installed"; exit 2; }
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
# Hash randomisation would change dict probing from run to run.
export PYTHONHASHSEED=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

count() {  # case iterations -> total instructions
  QV_BENCH_ITERATIONS=$2 valgrind --tool=callgrind --callgrind-out-file="$tmp/out.$1.$2" \
    "$bin" --benchmark_filter="^$1/" >"$tmp/log.$1.$2" 2>&1 &&
    grep -q "^$1/iterations:$2 " "$tmp/log.$1.$2" ||
    { echo "bridge_instructions: $1 did not run:" >&2; tail -5 "$tmp/log.$1.$2" >&2; exit 1; }
  awk '/^(summary|totals):/ { print $2; exit }' "$tmp/out.$1.$2"
}

printf '%-18s %14s\n' case instr/request
for c in $cases; do
  a=$(count "$c" "$low")
  b=$(count "$c" "$high")
  printf '%-18s %14d\n' "$c" $(( (b - a) / (high - low) ))
  if [ -n "${KEEP:-}" ]; then cp "$tmp/out.$c.$high" "$KEEP.$c"; fi
done
