#!/usr/bin/env python3
"""How much of a fast burst of publications reaches ASGI subscribers, and
how fast: six `subscribe(max_queue=20000)` streams, one task publishing N
frames without awaiting (the e2e burst application), for each binary given.

    bench/asgi_burst.py build/qvserve [OTHER_BUILD/qvserve ...]

Prints a Markdown table: per burst and worker count, the fewest frames any
subscriber got, and frames delivered per second (all subscribers) from the
publish request to the last subscriber's end. A subscriber that misses the
burst's end marker waits out a 5 s quiet guard, which the time then shows.
"""
import http.client
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
APPS = REPO / "packages" / "qv-wsgi" / "e2e" / "apps"
PYTHON = os.environ.get("VELK_PYTHON", "/usr/bin/python3")
SUBSCRIBERS = 6
CASES = [(1100, 1024, 1), (1100, 1024, 2), (3000, 10, 1), (5000, 100, 1)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, workers):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
    env["VELK_PYTHON"] = PYTHON
    env["BURST_QUIET_S"] = "5"
    proc = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", str(port), "--workers", str(workers),
                             "--app-dir", str(APPS), "burst_app:app"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("the server did not start")


def run(binary, count, size, workers):
    proc, port = start(binary, workers)
    try:
        subs = []
        for _ in range(SUBSCRIBERS):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", "/sub?c=bench&q=20000")
            resp = conn.getresponse()
            resp.readline()
            subs.append(resp)
        began = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("GET", f"/pub?c=bench&n={count}&size={size}")
        conn.getresponse().read()
        got = [len(r.read().splitlines()) - 1 for r in subs]
        took = time.monotonic() - began
        return min(got), sum(got) / took
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    binaries = sys.argv[1:] or [str(REPO / "build" / "qvserve")]
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    print("| burst | workers | " + " | ".join(f"{b}: fewest got, frames/s" for b in binaries) + " |")
    print("|---|---|" + "---|" * len(binaries))
    for count, size, workers in CASES:
        cells = []
        for b in binaries:
            fewest, rate = run(b, count, size, workers)
            cells.append(f"{fewest} of {count}, {rate:,.0f}")
        print(f"| {count} x {size} B | {workers} | " + " | ".join(cells) + " |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
