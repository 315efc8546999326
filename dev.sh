#!/usr/bin/env bash
# ./dev.sh serve   install what is missing, build, serve examples/hello_flask.py
# ./dev.sh test    install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")"
export VELK_PYTHON=${VELK_PYTHON:-/usr/bin/python3}
case "${1:-}" in
  serve)
    scripts/install-deps.sh
    scripts/build-serve.sh
    exec build/qvserve --app-dir examples --port "${PORT:-8000}" hello_flask:app
    ;;
  test)
    scripts/install-deps.sh
    exec scripts/test-all.sh
    ;;
  *)
    echo "usage: ./dev.sh serve|test" >&2; exit 2 ;;
esac
