#!/usr/bin/env bash
# The served paths side by side in one run, wrk on loopback:
#   nginx (Debian's, one worker, access_log off): `return 200` of the 13-byte
#     body "Hello, World!" and a 13-byte static file;
#   loop_bench_server: the event loop alone, the same body on every path;
#   qvserve --blocking-threads 0 (one process, one loop): the health path
#     (its 15-byte JSON), a 13-byte static file, a plain WSGI callable, and
#     on a second start with --metrics the metrics page;
#   gunicorn (Debian's, one sync worker) on the same callable, and Flask on
#     gunicorn and on qvserve.
# nginx, loop and native qvserve cases run keep-alive, pipelined (DEPTH
# requests per write) and "Connection: close"; the WSGI callable too; the
# gunicorn and Flask rows keep-alive only (gunicorn's sync worker closes every
# connection anyway). Every server runs on core CORE, wrk on WRK_CORES.
# Prints a Markdown table: requests/s, p99, the server's CPU per request
# (utime and stime of the server and its children from /proc before and after
# the run, over the requests wrk counted), errors (a first answer that is not
# 200, wrk's non-2xx and socket errors, a server that died; in bold, and
# repeated as warnings at the end), notes (a server that closes a keep-alive
# connection or keeps one asked to close), and the ratio to the reference of
# the row; then the ratios against the aims.
#
#   bench/served_paths.sh    DURATION=10s WARMUP=2s CONNECTIONS=64 THREADS=4 DEPTH=16
#                            CORE=0 WRK_CORES=1-4 BUILD=build-served ONLY=<regex on case names>
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh disable=SC1091
. bench/lib.sh
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
DEPTH=${DEPTH:-16}
CORE=${CORE:-0}
WRK_CORES=${WRK_CORES:-1-4}
BUILD=${BUILD:-build-served}
ONLY=${ONLY:-}
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
if [ -z "${CCACHE_DIR:-}" ] && [ -d /work/.ccache ]; then
  export CCACHE_DIR=/work/.ccache CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work}
fi
apps=bench/apps
if [ "$(nproc)" -lt 5 ]; then
  echo "needs 5 CPUs (1 for the server, 4 for wrk); this machine has $(nproc)" >&2
  exit 1
fi

[ -n "${SKIP_SETUP:-}" ] || scripts/install-deps.sh >/dev/null
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON >/dev/null
cmake --build "$BUILD" --target qvserve libqvcore loop_bench_server >/dev/null

work=$(mktemp -d)
wrk_pid=""
cleanup() {
  [ -z "$wrk_pid" ] || kill "$wrk_pid" 2>/dev/null || true
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# nginx's worker runs as nobody: it must read the static file.
chmod 755 "$work"
mkdir "$work/static"
printf 'Hello, World!' >"$work/static/hello.txt"
chmod 644 "$work/static/hello.txt"
{
  echo 'init = function(args)'
  echo '  local r = {}'
  echo "  for i = 1, $DEPTH do r[i] = wrk.format() end"
  echo '  req = table.concat(r)'
  echo 'end'
  echo 'request = function() return req end'
} >"$work/pipeline.lua"
clk_tck=$(getconf CLK_TCK)

# PID and its descendants, one a line.
tree_pids() {
  local c kids=()
  echo "$1"
  read -ra kids < <(cat /proc/"$1"/task/*/children 2>/dev/null; echo) || true
  for c in "${kids[@]}"; do tree_pids "$c"; done
}
# "utime stime" in clock ticks, summed over PID and its descendants.
cpu_ticks() {
  local p
  for p in $(tree_pids "$1"); do
    cat "/proc/$p/stat" 2>/dev/null || true
  done | awk '{ sub(/^.*\) /, ""); u += $12; s += $13 } END { print u + 0, s + 0 }'
}

commas() {
  awk -v n="$1" 'BEGIN { s = sprintf("%d", n); o = ""
    while (length(s) > 3) { o = "," substr(s, length(s) - 2) o; s = substr(s, 1, length(s) - 3) }
    print s o }'
}

# Every case and the reference its ratio is taken against; ONLY picks cases
# by name, and their references run with them.
ng_ret="nginx return 200"
ng_static="nginx static file"
gu_plain="gunicorn sync, plain WSGI"
gu_flask="gunicorn sync, Flask"
declare -A REF=(
  ["$ng_ret"]="" ["$ng_static"]="" ["$gu_plain"]="" ["$gu_flask"]=""
  [loop_bench_server]=$ng_ret
  ["qvserve health"]=$ng_ret ["qvserve static file"]=$ng_static ["qvserve metrics"]=$ng_ret
  ["qvserve plain WSGI"]=$gu_plain ["qvserve Flask"]=$gu_flask
)
declare -A RUN=()
for c in "${!REF[@]}"; do
  if [ -z "$ONLY" ] || grep -qE -- "$ONLY" <<<"$c"; then
    RUN["$c"]=1
    [ -z "${REF[$c]}" ] || RUN["${REF[$c]}"]=1
  fi
done
if [ ${#RUN[@]} -eq 0 ]; then
  echo "ONLY='$ONLY' matches none of: ${!REF[*]}" >&2
  exit 2
fi
# run_wrk OUTPUT ARGS...: wrk on WRK_CORES in the background, so a signal
# to this script stops the run at once rather than after it.
run_wrk() {
  local o=$1 rc=0
  shift
  taskset -c "$WRK_CORES" wrk "$@" >"$o" 2>&1 &
  wrk_pid=$!
  wait "$wrk_pid" || rc=$?
  wrk_pid=""
  return "$rc"
}

want() { [ -n "${RUN["$1"]:-}" ]; }
any_wanted() { local c; for c in "$@"; do want "$c" && return 0; done; return 1; }

declare -A RPS=()
modes_all=(keep-alive pipelined close)

# run_case NAME MODE PORT PATH: one wrk run against the server in
# $server_pid; prints a table row and keeps requests/s for the ratios.
run_case() {
  local name=$1 mode=$2 url="http://127.0.0.1:$3$4" ref=${REF[$1]}
  want "$name" || return 0
  local args=(-t"$THREADS" -c"$CONNECTIONS")
  case $mode in
    pipelined) args+=(-s "$work/pipeline.lua") ;;
    close) args+=(-H "Connection: close") ;;
  esac
  # One request first, as wrk will send it: its status, and whether the
  # server keeps the connection the way the mode asks.
  local errs=() notes=() head code conn
  if [ "$mode" = close ]; then
    head=$(curl -s -D - -o /dev/null -H "Connection: close" "$url" || true)
  else
    head=$(curl -s -D - -o /dev/null "$url" || true)
  fi
  code=$(awk 'NR == 1 {print $2}' <<<"$head")
  conn=$(awk -F': *' 'tolower($1) == "connection" {print tolower($2)}' <<<"$head" | tr -d '\r')
  [ "$code" = 200 ] || errs+=("first answer ${code:-none}")
  if [ "$mode" = close ] && [ "$conn" != close ]; then
    notes+=("kept alive despite Connection: close")
  elif [ "$mode" != close ] && [ "$conn" = close ]; then
    notes+=("closes every connection")
  fi
  run_wrk /dev/null "${args[@]}" -d"$WARMUP" "$url" || true
  local before after out
  before=$(cpu_ticks "$server_pid")
  run_wrk "$work/wrk.out" "${args[@]}" -d"$DURATION" --latency "$url" || errs+=("wrk failed")
  after=$(cpu_ticks "$server_pid")
  out=$(cat "$work/wrk.out")
  kill -0 "$server_pid" 2>/dev/null || errs+=("server exited")
  local e rps p99 reqs user sys ratio="" label=$mode
  e=$(wrk_errors "$out")
  [ -z "$e" ] || errs+=("$e")
  rps=$(wrk_rps "$out"); rps=${rps:-0}
  p99=$(wrk_p99 "$out")
  # wrk fills its histogram for coordinated omission at an interval taken
  # from answers, not batches, and the fill lands below what its percentiles
  # look at: pipelined percentiles come out 0 or too low.
  [ "$mode" != pipelined ] || p99="n/a"
  reqs=$(wrk_requests "$out"); reqs=${reqs:-0}
  read -r user sys < <(awk -v b="$before" -v a="$after" -v n="$reqs" -v hz="$clk_tck" 'BEGIN {
      split(b, x, " "); split(a, y, " ")
      if (n > 0) printf "%.1f %.1f\n", (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) * 1e6 / hz / n
      else print "- -" }')
  RPS["$name|$mode"]=$rps
  if [ -n "$ref" ] && [ -n "${RPS["$ref|$mode"]:-}" ]; then
    ratio="$(awk -v a="$rps" -v b="${RPS["$ref|$mode"]}" 'BEGIN { if (b > 0) printf "%.2f", a / b }') x $ref"
  fi
  [ "$mode" != pipelined ] || label="pipelined $DEPTH"
  local err_text="" note_text="" x
  for x in "${errs[@]}"; do err_text+="${err_text:+; }$x"; done
  for x in "${notes[@]}"; do note_text+="${note_text:+; }$x"; done
  [ -z "$err_text" ] || echo "warning: $name, $label: $err_text" >>"$work/warnings"
  [ -z "$err_text" ] || err_text="**$err_text**"
  [ -z "$note_text" ] || err_text+="${err_text:+; }$note_text"
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$label" "$(commas "$rps")" "${p99:--}" \
    "$user" "$sys" "$err_text" "$ratio"
}

# start NAME READY-PATH COMMAND...: the server pinned to CORE, its output in
# $work/NAME.log, ready once READY-PATH answers.
start() {
  local name=$1 path=$2
  shift 2
  taskset -c "$CORE" "$@" >"$work/$name.log" 2>&1 &
  server_pid=$!
  if ! wait_ready "$port" "$server_pid" "$path"; then
    cat "$work/$name.log" >&2
    exit 1
  fi
}

qvserve() {  # qvserve READY-PATH APP FLAGS...
  local ready=$1 app=$2
  shift 2
  start qvserve "$ready" "$BUILD/qvserve" --host 127.0.0.1 --port "$port" --blocking-threads 0 \
    --app-dir "$apps" "$@" "$app"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD), $(nproc) CPUs,"\
  "server on core $CORE, wrk -t$THREADS -c$CONNECTIONS -d$DURATION (warm-up $WARMUP) on cores $WRK_CORES"
echo "$(nginx -v 2>&1 | sed 's/.*: //'), gunicorn $(gunicorn --version | awk '{print $NF}' | tr -d ')'),"\
  "$("$VELK_PYTHON" --version), qvserve $BUILD (Release)"
echo "load average at start: $load_start"
echo
echo "| case | mode | requests/s | p99 | user µs/req | sys µs/req | errors, notes | ratio |"
echo "|---|---|---:|---:|---:|---:|---|---:|"

if any_wanted "$ng_ret" "$ng_static"; then
  port=$(free_port)
  # sendfile as qvserve does; no tcp_nopush (Debian's stock file has it):
  # it corks pipelined answers and halved nginx's pipelined static rate.
  cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  default_type text/plain;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$port;
    location = /hello { return 200 "Hello, World!"; }
    location /static/ { root $work; }
  }
}
NGINX
  start nginx /hello nginx -c "$work/nginx.conf" -p "$work"
  for m in "${modes_all[@]}"; do run_case "$ng_ret" "$m" "$port" /hello; done
  for m in "${modes_all[@]}"; do run_case "$ng_static" "$m" "$port" /static/hello.txt; done
  stop_server
fi

if any_wanted loop_bench_server; then
  port=$(free_port)
  start loop_bench_server / "$BUILD/packages/qv-http/loop_bench_server" "$port"
  for m in "${modes_all[@]}"; do run_case loop_bench_server "$m" "$port" /; done
  stop_server
fi

for app in bench_plain:application bench_flask:app; do
  name=$gu_plain
  [ "$app" = bench_plain:application ] || name=$gu_flask
  want "$name" || continue
  port=$(free_port)
  start gunicorn / gunicorn --workers 1 --worker-class sync --bind "127.0.0.1:$port" --chdir "$apps" \
    --log-level warning "$app"
  run_case "$name" keep-alive "$port" /
  stop_server
done

if any_wanted "qvserve health" "qvserve static file" "qvserve plain WSGI"; then
  port=$(free_port)
  qvserve /health bench_plain:application --health-path /health --static "/static=$work/static"
  for m in "${modes_all[@]}"; do run_case "qvserve health" "$m" "$port" /health; done
  for m in "${modes_all[@]}"; do run_case "qvserve static file" "$m" "$port" /static/hello.txt; done
  for m in "${modes_all[@]}"; do run_case "qvserve plain WSGI" "$m" "$port" /; done
  stop_server
fi

if any_wanted "qvserve metrics"; then
  port=$(free_port)
  qvserve /__metrics bench_plain:application --metrics
  for m in "${modes_all[@]}"; do run_case "qvserve metrics" "$m" "$port" /__metrics; done
  stop_server
fi

if any_wanted "qvserve Flask"; then
  port=$(free_port)
  qvserve / bench_flask:app
  run_case "qvserve Flask" keep-alive "$port" /
  stop_server
fi

echo
echo "load average at start: $load_start; at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "The ratio column is requests/s over the named reference's in the same mode."
echo "Pipelined p99: wrk 4.1 reports no usable percentiles when it pipelines."

# aim NAME MODE REF LABEL MIN: one ratio against its aim.
aim() {
  local a=${RPS["$1|$2"]:-} b=${RPS["$3|$2"]:-}
  [ -n "$a" ] && [ -n "$b" ] || return 0
  awk -v a="$a" -v b="$b" -v l="$4" -v m="$5" 'BEGIN {
    if (b <= 0) { printf "- %s: reference has no requests\n", l; exit }
    r = a / b; printf "- %s: %.2fx (aim %sx)%s\n", l, r, m, (r >= m ? "" : " **below**") }'
}
echo
echo "Against the aims:"
for m in "${modes_all[@]}"; do
  aim "qvserve health" "$m" "$ng_ret" "qvserve health / nginx return 200, $m" 1
done
for m in "${modes_all[@]}"; do
  aim "qvserve static file" "$m" "$ng_static" "qvserve static / nginx static, $m" 1
done
aim "qvserve plain WSGI" keep-alive "$gu_plain" "qvserve plain WSGI / gunicorn sync, keep-alive" 8
aim "qvserve Flask" keep-alive "$gu_flask" "qvserve Flask / gunicorn Flask, keep-alive" 2.5
if [ -s "$work/warnings" ]; then
  echo
  cat "$work/warnings"
fi
