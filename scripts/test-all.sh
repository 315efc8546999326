#!/usr/bin/env bash
# Every test: unit tests (plain, ASan+UBSan, TSan for the threaded ones),
# a short run of every fuzz target, then the end-to-end and Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
step() { printf '\n=== %s\n' "$*"; }

step "the serve build (what ./dev.sh serve builds)"
scripts/build-serve.sh

step "unit tests"
build build -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 120

step "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address,undefined -DQV_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300

step "threaded unit tests under ThreadSanitizer"
build build-tsan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_BENCH=OFF -DQV_TSAN_ONLY=ON
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 -L threads

step "fuzz targets, ${FUZZ_SECONDS}s each"
CC=clang-14 CXX=clang++-14 build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF
shopt -s nullglob
for bin in build-fuzz/*_fuzz; do
  name=$(basename "$bin")
  work=$(mktemp -d)
  for seeds in packages/*/fuzz/corpus/"$name"; do cp -r "$seeds"/. "$work"/; done
  echo "--- $name"
  "$bin" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 -artifact_prefix="$work.crash-" "$work" 2>"$work.log" \
    || { tail -n 60 "$work.log"; echo "FUZZ FAILURE: $name"; exit 1; }
  tail -n 1 "$work.log"
  rm -rf "$work" "$work.log"
done

step "python and end-to-end tests"
QVSERVE_BIN=$PWD/build/qvserve "$VELK_PYTHON" -m pytest -q -p no:cacheprovider packages || rc=$?
rc=${rc:-0}
if [ "$rc" -eq 5 ]; then echo "no python tests collected"; rc=0; fi
exit "$rc"
