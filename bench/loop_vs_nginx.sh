#!/usr/bin/env bash
# Requests/s and p99 of the event loop (loop_bench_server) beside nginx
# (one worker, `return 200` of the same 13-byte body), measured in one run
# with wrk on loopback. Prints a Markdown table; also memory per idle
# keep-alive connection.
#   bench/loop_vs_nginx.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target loop_bench_server >/dev/null
bin=build/packages/qv-http/loop_bench_server
loop_port=18089
nginx_port=18090
work=$(mktemp -d)
trap 'kill $loop_pid 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  keepalive_requests 100;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "Hello, World!"; }
  }
}
NGINX
cat >"$work/pipeline.lua" <<'LUA'
init = function(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format(nil, "/") end
  req = table.concat(r)
end
request = function() return req end
LUA

"$bin" $loop_port >"$work/loop.out" &
loop_pid=$!
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null
sleep 1

# run NAME PORT wrk-args... -> "rps p99"
run() {
  local out
  out=$(wrk --latency -d"${secs}s" "${@:2}" "http://127.0.0.1:$1/" 2>&1)
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

printf '| case | qvserve loop req/s | loop p99 | nginx req/s | nginx p99 | ratio |\n'
printf '| --- | ---: | ---: | ---: | ---: | ---: |\n'
row() {  # row NAME wrk-args...
  local name=$1 lr lp nr np ratio
  shift
  read -r lr lp <<<"$(run $loop_port "$@")"
  read -r nr np <<<"$(run $nginx_port "$@")"
  ratio=$(awk -v a="$lr" -v b="$nr" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$lr" "$lp" "$nr" "$np" "$ratio"
}
row "keep-alive, 1 connection" -t1 -c1
row "keep-alive, 64 connections" -t4 -c64
row "keep-alive, 256 connections" -t8 -c256
row "pipelined depth 16, 64 connections" -t4 -c64 -s "$work/pipeline.lua"
row "Connection: close, 64 connections" -t4 -c64 -H "Connection: close"

# Memory: RSS idle, then with 1000 idle keep-alive connections.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
idle=$(rss $loop_pid)
/usr/bin/python3 - "$loop_port" "$loop_pid" "$idle" <<'PY'
import socket, sys, time
port, pid, idle = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: b\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(4096)
time.sleep(0.5)
with open(f"/proc/{pid}/status") as f:
    held = next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))
print(f"\nRSS idle: {idle} KiB; with 1000 idle keep-alive connections: {held} KiB "
      f"({(held - idle) * 1024 / 1000 / 1024:.1f} KiB per connection)")
PY
