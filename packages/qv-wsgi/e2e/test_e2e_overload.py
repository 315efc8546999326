"""Overload with the real binary: past a lane's cap requests wait for the
lane's threads instead of running on the loop thread, the loop's own answers
stay prompt meanwhile, a client that leaves while waiting is never seen by
the application, a lane whose threads could not start answers 503, and a
stop answers what waits."""
import json
import os
import selectors
import signal
import socket
import threading
import time

from qvserve_e2e import APPS, qv_env
from test_e2e_blocking import read_response, request

APP = ["--app-dir", str(APPS), "--health-path", "/health", "--metrics"]
# Requests a blocking lane has with its threads at a time.
LANE_CAP = 256


def send_all(port, paths):
    """One connection per path, each with its request sent."""
    socks = []
    for path in paths:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        socks.append(s)
    return socks


def answers(socks):
    try:
        return [read_response(s) for s in socks]
    finally:
        for s in socks:
            s.close()


def watch_health(port, stop, took):
    while not stop.is_set():
        t0 = time.monotonic()
        status, _, _ = request(port, "/health")
        took.append(time.monotonic() - t0)
        assert status == 200
        time.sleep(0.02)


def test_slow_views_past_the_cap_run_on_the_threads_and_health_stays_prompt(qvserve):
    srv = qvserve([*APP, "--blocking-threads", "8", "overload_app"])
    n, view_s = 300, 0.1
    took, stop = [], threading.Event()
    watcher = threading.Thread(target=watch_health, args=(srv.port, stop, took))
    t0 = time.monotonic()
    socks = send_all(srv.port, [f"/sleep?s={view_s}"] * n)
    watcher.start()
    try:
        got = answers(socks)
    finally:
        stop.set()
        watcher.join()
    elapsed = time.monotonic() - t0
    assert [a[0] for a in got] == [200] * n
    # Every one ran on a pool thread (the loop thread stamps none).
    assert all("x-thread" in a[1] for a in got)
    # Eight threads side by side: n / 8 views' time, with a generous margin.
    assert elapsed < 2 * n * view_s / 8 + 2
    assert len(took) >= 3 and max(took) < 0.5, took
    assert srv.stop() == 0


def burst_rate(port, conns, rounds, path):
    """Requests per second of `rounds` bursts of one request on each of
    `conns` kept-alive connections."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(conns)]
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    req = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    try:
        t0 = time.monotonic()
        for _ in range(rounds):
            bufs = {s: b"" for s in socks}
            for s in socks:
                s.sendall(req)
            left = set(socks)
            while left:
                for key, _ in sel.select(60):
                    s = key.fileobj
                    if s not in left:
                        continue
                    chunk = s.recv(65536)
                    assert chunk, "connection closed"
                    bufs[s] += chunk
                    head, _, body = bufs[s].partition(b"\r\n\r\n")
                    if not _:
                        continue
                    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                                  if line.lower().startswith(b"content-length:"))
                    if len(body) >= length:
                        assert head.startswith(b"HTTP/1.1 200 ")
                        left.discard(s)
        return conns * rounds / (time.monotonic() - t0)
    finally:
        for s in socks:
            s.close()


def test_asgi_awaits_past_256_connections_do_not_collapse(qvserve):
    srv = qvserve([*APP, "asgi_exec_app:app"])
    path = "/sleep?s=0.05"
    burst_rate(srv.port, 50, 2, path)  # warm
    at_200 = burst_rate(srv.port, 200, 5, path)
    at_300 = burst_rate(srv.port, 300, 5, path)
    # Every await of a burst overlaps: more connections, at least as many
    # answers a second (a margin for the shared machine).
    assert at_300 >= 0.9 * at_200, (at_200, at_300)
    assert srv.stop() == 0


class Accepts:
    """Connections the server has accepted, read from its metrics page on
    one kept-alive connection (counted once itself)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def count(self):
        self.sock.sendall(b"GET /__metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        _, _, body = read_response(self.sock)
        line = next(x for x in body.decode().splitlines() if x.startswith("http_accepts_total "))
        return int(line.split()[1]) - 1

    def wait_for(self, n):
        """Waits until `n` connections besides this one were accepted: a
        connection the client sees as open may still sit in the backlog."""
        deadline = time.monotonic() + 30
        while self.count() < n:
            assert time.monotonic() < deadline, "connections not accepted"
            time.sleep(0.05)
        time.sleep(0.1)


def fill_the_lane(port):
    """Takes every place of a one-thread lane with requests held at the
    gate, in the server's order; (sockets, accept counter)."""
    accepts = Accepts(port)
    held = send_all(port, ["/gate"] * LANE_CAP)
    accepts.wait_for(LANE_CAP)
    return held, accepts


def test_a_client_that_leaves_while_waiting_is_never_seen(qvserve, tmp_path):
    srv = qvserve([*APP, "--blocking-threads", "1", "overload_app"], env=qv_env(QV_TEST_DIR=str(tmp_path)))
    held, accepts = fill_the_lane(srv.port)
    gone = send_all(srv.port, ["/hit?name=gone"])[0]
    stay = send_all(srv.port, ["/hit?name=stay"])
    accepts.wait_for(LANE_CAP + 2)
    gone.close()
    time.sleep(0.3)
    # The loop itself still answers while the lane is full.
    assert request(srv.port, "/health", timeout=5)[0] == 200
    (tmp_path / "open").touch()
    got = answers(held + stay)
    assert [a[0] for a in got] == [200] * (LANE_CAP + 1)
    assert all("x-thread" in a[1] for a in got)
    assert (tmp_path / "seen").read_text() == "stay\n"
    assert srv.stop() == 0


def test_sigterm_answers_the_waiting_requests(qvserve, tmp_path):
    srv = qvserve([*APP, "--blocking-threads", "1", "overload_app"], env=qv_env(QV_TEST_DIR=str(tmp_path)))
    held, accepts = fill_the_lane(srv.port)
    waiting = send_all(srv.port, [f"/hit?name=w{i}" for i in range(5)])
    accepts.wait_for(LANE_CAP + 5)
    srv.proc.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    (tmp_path / "open").touch()
    got = answers(held + waiting)
    assert [a[0] for a in got] == [200] * (LANE_CAP + 5)
    assert sorted((tmp_path / "seen").read_text().split()) == [f"w{i}" for i in range(5)]
    assert srv.proc.wait(30) == 0


def test_past_the_drain_budget_waiting_connections_close_unanswered(qvserve, tmp_path):
    srv = qvserve([*APP, "--blocking-threads", "1", "overload_app"], env=qv_env(QV_TEST_DIR=str(tmp_path)))
    held, accepts = fill_the_lane(srv.port)
    waiting = send_all(srv.port, [f"/hit?name=w{i}" for i in range(3)])
    accepts.wait_for(LANE_CAP + 3)
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(40) == 0
    for s in held[1:] + waiting:
        s.settimeout(10)
        assert s.recv(65536) == b""  # closed, not a byte of an answer
    for s in held + waiting:
        s.close()
    assert not (tmp_path / "seen").exists()


def test_a_lane_whose_threads_cannot_build_the_application_answers_503(qvserve):
    srv = qvserve([*APP, "--blocking-threads", "2", "--mount", "/a=overload_app:once",
                   "--mount", "/b=overload_app:application"])
    out = srv.output.decode()
    assert out.count("has no working thread") == 1, out
    assert "qvserve: lane 0 (/a) has no working thread: its requests are answered 503\n" in out
    t0 = time.monotonic()
    status, hdrs, body = request(srv.port, "/a/x", timeout=10)
    assert time.monotonic() - t0 < 5
    assert status == 503 and hdrs["content-type"] == "application/json"
    assert "error" in json.loads(body)
    # The other lane and the loop's own answers go on.
    status, hdrs, body = request(srv.port, "/b/x")
    assert (status, body) == (200, b"/x") and "x-thread" in hdrs
    assert request(srv.port, "/health")[0] == 200
    assert srv.stop() == 0


def test_a_single_application_no_thread_can_build_answers_503(qvserve):
    srv = qvserve([*APP, "overload_app:once"])
    assert b"qvserve: lane 0 (/) has no working thread: its requests are answered 503\n" in srv.output
    status, hdrs, body = request(srv.port, "/x", timeout=10)
    assert status == 503 and "error" in json.loads(body)
    assert request(srv.port, "/health")[0] == 200
    assert srv.stop() == 0
