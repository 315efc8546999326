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
# connection anyway). Every server runs on core CORE, wrk on WRK_CORES; all
# start first and stay up, and each case runs right after its reference in
# the same mode (progress on stderr). At the end it prints a Markdown table: requests/s, p99, the server's CPU per request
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
  echo "needs 5 CPUs (1 for the servers, 4 for wrk); this machine has $(nproc)" >&2
  exit 1
fi

[ -n "${SKIP_SETUP:-}" ] || scripts/install-deps.sh >/dev/null
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON >/dev/null
cmake --build "$BUILD" --target qvserve libqvcore loop_bench_server >/dev/null

work=$(mktemp -d)
wrk_pid=""
declare -A PID=() PORT=()
cleanup() {
  local p
  [ -z "$wrk_pid" ] || kill "$wrk_pid" 2>/dev/null || true
  for p in "${PID[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PID[@]}"; do wait "$p" 2>/dev/null || true; done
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

# "utime stime" in clock ticks, summed over PID and its descendants.
cpu_ticks() {
  local p
  for p in $(tree_pid_list "$1"); do
    cat "/proc/$p/stat" 2>/dev/null || true
  done | awk '{ sub(/^.*\) /, ""); u += $12; s += $13 } END { print u + 0, s + 0 }'
}

commas() {
  awk -v n="$1" 'BEGIN { s = sprintf("%d", n); o = ""
    while (length(s) > 3) { o = "," substr(s, length(s) - 2) o; s = substr(s, 1, length(s) - 3) }
    print s o }'
}

# Every case: its server, path, modes, and the reference its ratio is taken
# against. All servers run at once, idle but for the case being measured, and
# each case runs right after its reference in the same mode, so the load the
# machine carries drifts as little as possible within a pair. ONLY picks
# cases by name; their references run with them.
ng_ret="nginx return 200"
ng_static="nginx static file"
gu_plain="gunicorn sync, plain WSGI"
gu_flask="gunicorn sync, Flask"
all_modes="keep-alive pipelined close"
declare -A SERVER=() URLPATH=() MODES=() REF=()
case_def() {  # case_def NAME SERVER PATH MODES [REFERENCE]
  SERVER["$1"]=$2 URLPATH["$1"]=$3 MODES["$1"]=$4 REF["$1"]=${5:-}
}
case_def "$ng_ret" nginx /hello "$all_modes"
case_def "$ng_static" nginx /static/hello.txt "$all_modes"
case_def loop_bench_server loop / "$all_modes" "$ng_ret"
case_def "qvserve health" qvserve /health "$all_modes" "$ng_ret"
case_def "qvserve static file" qvserve /static/hello.txt "$all_modes" "$ng_static"
case_def "qvserve metrics" qvserve-metrics /__metrics "$all_modes" "$ng_ret"
case_def "qvserve plain WSGI" qvserve / "$all_modes" "$gu_plain"
case_def "$gu_plain" gunicorn-plain / keep-alive
case_def "qvserve Flask" qvserve-flask / keep-alive "$gu_flask"
case_def "$gu_flask" gunicorn-flask / keep-alive
# The table's order, and the order of the runs (reference, then subject).
shown=("$ng_ret" "$ng_static" loop_bench_server "qvserve health" "qvserve static file" "qvserve metrics"
       "qvserve plain WSGI" "$gu_plain" "qvserve Flask" "$gu_flask")
runs=("$ng_ret" "qvserve health" loop_bench_server "qvserve metrics" "$ng_static" "qvserve static file"
      "$gu_plain" "qvserve plain WSGI" "$gu_flask" "qvserve Flask")

declare -A RUN=()
for c in "${shown[@]}"; do
  if [ -z "$ONLY" ] || grep -qE -- "$ONLY" <<<"$c"; then
    RUN["$c"]=1
    [ -z "${REF[$c]}" ] || RUN["${REF[$c]}"]=1
  fi
done
if [ ${#RUN[@]} -eq 0 ]; then
  echo "ONLY='$ONLY' matches none of: ${shown[*]}" >&2
  exit 2
fi
want() { [ -n "${RUN["$1"]:-}" ]; }
server_wanted() {
  local c
  for c in "${!RUN[@]}"; do [ "${SERVER[$c]}" != "$1" ] || return 0; done
  return 1
}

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

# start SERVER READY-PATH COMMAND...: the server pinned to CORE on port
# ${PORT[SERVER]}, its output in $work/SERVER.log, ready once READY-PATH
# answers.
start() {
  local name=$1 path=$2
  shift 2
  taskset -c "$CORE" "$@" >"$work/$name.log" 2>&1 &
  PID["$name"]=$!
  if ! wait_ready "${PORT[$name]}" "${PID[$name]}" "$path"; then
    cat "$work/$name.log" >&2
    exit 1
  fi
}
qvserve() {  # qvserve SERVER READY-PATH APP FLAGS...
  local name=$1 ready=$2 app=$3
  shift 3
  start "$name" "$ready" "$BUILD/qvserve" --host 127.0.0.1 --port "${PORT[$name]}" --blocking-threads 0 \
    --app-dir "$apps" "$@" "$app"
}

declare -A RPS=() ROW=()
# run_case NAME MODE: one wrk run against the case's server; keeps the
# table row and requests/s.
run_case() {
  local name=$1 mode=$2 server=${SERVER[$1]} ref=${REF[$1]}
  local pid=${PID[$server]} url="http://127.0.0.1:${PORT[$server]}${URLPATH[$1]}"
  local args=(-t"$THREADS" -c"$CONNECTIONS")
  case $mode in
    pipelined) args+=(-s "$work/pipeline.lua") ;;
    close) args+=(-H "Connection: close") ;;
  esac
  echo "running: $name, $mode" >&2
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
  before=$(cpu_ticks "$pid")
  run_wrk "$work/wrk.out" "${args[@]}" -d"$DURATION" --latency "$url" || errs+=("wrk failed")
  after=$(cpu_ticks "$pid")
  out=$(cat "$work/wrk.out")
  kill -0 "$pid" 2>/dev/null || errs+=("server exited")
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
  ROW["$name|$mode"]=$(printf '| %s | %s | %s | %s | %s | %s | %s | %s |' "$name" "$label" "$(commas "$rps")" \
    "${p99:--}" "$user" "$sys" "$err_text" "$ratio")
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for s in nginx loop qvserve qvserve-metrics qvserve-flask gunicorn-plain gunicorn-flask; do
  server_wanted "$s" && PORT["$s"]=$(free_port)
done
if server_wanted nginx; then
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
    listen 127.0.0.1:${PORT[nginx]};
    location = /hello { return 200 "Hello, World!"; }
    location /static/ { root $work; }
  }
}
NGINX
  start nginx /hello nginx -c "$work/nginx.conf" -p "$work"
fi
if server_wanted loop; then
  start loop / "$BUILD/packages/qv-http/loop_bench_server" "${PORT[loop]}"
fi
if server_wanted qvserve; then
  qvserve qvserve /health bench_plain:application --health-path /health --static "/static=$work/static"
fi
if server_wanted qvserve-metrics; then
  qvserve qvserve-metrics /__metrics bench_plain:application --metrics
fi
if server_wanted qvserve-flask; then
  qvserve qvserve-flask / bench_flask:app
fi
for s in gunicorn-plain gunicorn-flask; do
  app=bench_plain:application
  [ "$s" = gunicorn-plain ] || app=bench_flask:app
  if server_wanted "$s"; then
    start "$s" / gunicorn --workers 1 --worker-class sync --bind "127.0.0.1:${PORT[$s]}" --chdir "$apps" \
      --log-level warning "$app"
  fi
done

for m in $all_modes; do
  for c in "${runs[@]}"; do
    if want "$c" && [[ " ${MODES[$c]} " == *" $m "* ]]; then run_case "$c" "$m"; fi
  done
done

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD), $(nproc) CPUs,"\
  "servers on core $CORE, wrk -t$THREADS -c$CONNECTIONS -d$DURATION (warm-up $WARMUP) on cores $WRK_CORES"
echo "$(nginx -v 2>&1 | sed 's/.*: //'), gunicorn $(gunicorn --version | awk '{print $NF}' | tr -d ')'),"\
  "$("$VELK_PYTHON" --version), qvserve $BUILD (Release)"
echo
echo "| case | mode | requests/s | p99 | user µs/req | sys µs/req | errors, notes | ratio |"
echo "|---|---|---:|---:|---:|---:|---|---:|"
for c in "${shown[@]}"; do
  for m in $all_modes; do
    [ -z "${ROW["$c|$m"]:-}" ] || echo "${ROW["$c|$m"]}"
  done
done

echo
echo "load average at start: $load_start; at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "The ratio column is requests/s over the named reference's in the same mode, measured in the same round."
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
for m in $all_modes; do
  aim "qvserve health" "$m" "$ng_ret" "qvserve health / nginx return 200, $m" 1
done
for m in $all_modes; do
  aim "qvserve static file" "$m" "$ng_static" "qvserve static / nginx static, $m" 1
done
aim "qvserve plain WSGI" keep-alive "$gu_plain" "qvserve plain WSGI / gunicorn sync, keep-alive" 8
aim "qvserve Flask" keep-alive "$gu_flask" "qvserve Flask / gunicorn Flask, keep-alive" 2.5
if [ -s "$work/warnings" ]; then
  echo
  cat "$work/warnings"
fi
