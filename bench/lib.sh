# shellcheck shell=bash
# Shell scaffolding shared by the bench/*.sh scripts; source it, don't run it.
#   free_port                      a free TCP port on 127.0.0.1
#   wait_ready PORT PID [PATH]     poll until PATH (default /) answers 2xx
#   stop_server                    SIGTERM $server_pid and reap it
#   wrk_rps / wrk_p99 / wrk_requests / wrk_errors   read a saved wrk output
#   tree_cpu_ticks PID             user + system clock ticks of PID and its descendants
# The caller sets VELK_PYTHON (free_port runs it) and, if it wants its server
# stopped on exit, `trap stop_server EXIT`.

free_port() {
  "${VELK_PYTHON:-/usr/bin/python3}" -c \
    'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_ready() {  # wait_ready PORT PID [PATH]
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "http://127.0.0.1:$1${3:-/}" && return 0
    kill -0 "$2" 2>/dev/null || { echo "server exited" >&2; return 1; }
    sleep 0.1
  done
  echo "server not ready on port $1" >&2; return 1
}

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then  # a prefork parent stops its workers first
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

# The figures of one wrk --latency output, given as $1.
wrk_rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
wrk_p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
wrk_requests() { awk '/ requests in / {print $1}' <<<"$1"; }
# "non-2xx N, socket errors: connect A, read B, ..." or nothing when clean.
wrk_errors() {
  awk '/Non-2xx or 3xx responses:/ {printf "%snon-2xx %s", sep, $NF; sep = ", "}
       /Socket errors:/ {sub(/^ *Socket errors: */, ""); printf "%ssocket errors: %s", sep, $0; sep = ", "}' \
    <<<"$1"
}
# The old scripts' warning line on stderr when wrk saw errors.
wrk_warn() {
  local e; e=$(wrk_errors "$1")
  [ -z "$e" ] || echo "warning: $e" >&2
}

# PID and its descendants, one a line.
tree_pid_list() {
  local c kids=()
  echo "$1"
  read -ra kids < <(cat /proc/"$1"/task/*/children 2>/dev/null; echo) || true
  for c in "${kids[@]}"; do tree_pid_list "$c"; done
}
tree_cpu_ticks() {
  local p
  for p in $(tree_pid_list "$1"); do
    cat "/proc/$p/stat" 2>/dev/null || true
  done | awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }'
}
