#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, only when it is
# missing. Safe to run any number of times.
set -euo pipefail

pkgs=(
  g++ cmake ninja-build pkg-config git curl ccache jq
  clang-14 libclang-rt-14-dev            # libFuzzer and the sanitizer runtimes
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libpython3.11                          # the shared libpython we dlopen
  python3 python3-pytest python3-flask python3-django python3-starlette python3-fastapi
  python3-uvloop python3-websockets python3-requests
  python3-multipart                      # Starlette/FastAPI form and file bodies in the tests
  python3-uvicorn python3-httptools      # the ASGI benchmark's reference server
  strace                                 # end-to-end tests: one write per line
  wrk nginx-light gunicorn valgrind      # benchmarks only
)

apt_install() {
  echo "installing: $*"
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then apt_install "${missing[@]}"; fi

# The Node ws client of the WebSocket end-to-end tests. Checked by command,
# not by package: a NodeSource nodejs carries its own npm, which Debian's
# npm package would conflict with.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then apt_install nodejs npm; fi
