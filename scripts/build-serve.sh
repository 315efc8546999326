#!/usr/bin/env bash
# The build that serving needs: the program and libqvcore, Release, in build/.
# ./dev.sh serve runs it, and so does the test command first, so CI proves it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target qvserve libqvcore
