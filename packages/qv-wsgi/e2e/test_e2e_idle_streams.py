"""Keep-alive connections that took one streamed answer and then idle cost
the loop nothing: the work it does for the health path, and while idle, is
what it is with none of them. Work is the loop thread's CPU time (the main
thread on the default start), not wall time, so a busy machine cannot
blur it."""
import os
import socket
import time

from qvserve_e2e import APPS
from test_e2e_blocking import read_response

IDLE = 200
HEALTH_REQUESTS = 300


def loop_cpu_ns(pid):
    """CPU time the process's main thread (the loop) has used, in ns."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def health_cpu_ns(pid, port, n=HEALTH_REQUESTS):
    """The loop's CPU time for n health requests on keep-alive connections."""
    before = loop_cpu_ns(pid)
    done = 0
    while done < n:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            for _ in range(min(50, n - done)):
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                status, _, body = read_response(s)
                assert status == 200 and body == b'{"status":"ok"}'
                done += 1
    return loop_cpu_ns(pid) - before


def idle_cpu_ns(pid, seconds=2.0):
    before = loop_cpu_ns(pid)
    time.sleep(seconds)
    return loop_cpu_ns(pid) - before


def test_idle_connections_after_a_streamed_answer_cost_the_loop_nothing(qvserve):
    srv = qvserve(["--app-dir", str(APPS), "--health-path", "/health", "pool_app"])
    pid = srv.proc.pid
    health_cpu_ns(pid, srv.port, 50)  # warm
    alone = health_cpu_ns(pid, srv.port)
    alone_idle = idle_cpu_ns(pid)
    kept = []
    try:
        for _ in range(IDLE):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
            kept.append(s)
            s.sendall(b"GET /gen?n=2&size=10 HTTP/1.1\r\nHost: x\r\n\r\n")
            status, hdrs, body = read_response(s)
            assert status == 200 and hdrs.get("transfer-encoding") == "chunked"
            assert body == b"A" * 10 + b"B" * 787
        with_them = health_cpu_ns(pid, srv.port)
        with_them_idle = idle_cpu_ns(pid)
        ms = {k: round(v / 1e6, 2) for k, v in
              dict(alone=alone, with_them=with_them, alone_idle=alone_idle, with_them_idle=with_them_idle).items()}
        # Generous bounds: the fault cost a second and more of loop CPU for
        # these requests, and tens of milliseconds a second while idle.
        assert with_them <= 3 * alone + 50_000_000, ms
        assert with_them_idle <= 20_000_000, ms
        # Still kept alive, and served.
        kept[0].sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(kept[0])[0] == 200
    finally:
        for s in kept:
            s.close()
