#!/usr/bin/env bash
# Fan-out: CLIENTS held SSE streams on one channel of
# `qvserve --realtime --blocking-threads 0`, a publisher sending RATE events/s
# of SIZE bytes for SECONDS through qvpub. Prints events delivered, publish-
# to-receive delays, RSS per idle held client and the server's CPU.
#
#   bench/fanout_sse.sh          CLIENTS=1000 PROCS=4 RATE=1000 SECONDS=10 SIZE=100
#   PYCLIENTS=1 bench/fanout_sse.sh   the Python clients instead of the native ones
set -euo pipefail
cd "$(dirname "$0")/.."
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build-release --target qvserve libqvcore >/dev/null
# Native clients unless PYCLIENTS=1: Python ones fall behind the server.
if [ -z "${PYCLIENTS:-}" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -o build-release/sse_fanout_client bench/sse_fanout_client.cpp
  export NATIVE_CLIENT=$PWD/build-release/sse_fanout_client
fi
QVSERVE=$PWD/build-release/qvserve exec "$VELK_PYTHON" bench/fanout_sse.py
