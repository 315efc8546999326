"""Clients that ask for a large body and never read it: the server holds no
copy of a body it sends (the application's object goes out as it is, and
is let go of once the client is gone), and normal clients are answered
meanwhile."""
import socket
import threading
import time

import pytest

from qvserve_e2e import APPS
from test_e2e_blocking import request
from test_e2e_memory import rss

MIB = 1024 * 1024
BODY = 4 * MIB


def slow_reader(port, path="/shared"):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    return s


def refs(port):
    status, _, body = request(port, "/refs")
    assert status == 200
    return int(body)


def poll(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


# The WSGI default start (blocking threads; each thread's bridge may keep
# its last body until its next request) and the ASGI executor.
@pytest.mark.parametrize("app,kept", [("slow_readers_app", 8), ("slow_readers_app:asgi", 0)])
def test_a_body_goes_out_from_the_applications_object_and_is_let_go_with_its_client(qvserve, app, kept):
    srv = qvserve(["--app-dir", str(APPS), app])
    pid = srv.proc.pid
    base = refs(srv.port)
    status, _, body = request(srv.port, "/shared")
    assert status == 200 and body == b"s" * BODY
    idle = rss(pid)
    n = 24
    readers = [slow_reader(srv.port) for _ in range(n)]
    try:
        # Every reader's answer is held: one reference each, no copy.
        assert poll(lambda: refs(srv.port) >= base + n), (base, refs(srv.port))
        grown = rss(pid) - idle
        assert grown < n * BODY // 3, (n, grown // MIB)
        assert request(srv.port, "/")[2] == b"ok"
    finally:
        for s in readers:
            s.close()
    # Gone clients: their references are dropped, none is kept for good.
    assert poll(lambda: refs(srv.port) <= base + kept), (base, refs(srv.port))


def established(port):
    """The server's connections on `port` that are still open both ways."""
    local = f":{port:04X}"
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for r in rows if r[1].endswith(local) and r[3] == "01")


def steady_reader(port, into):
    """Reads a /fresh answer whole at about 1.5 MB/s into `into`."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET /fresh HTTP/1.1\r\nHost: t\r\n\r\n")
        while True:
            chunk = s.recv(32768)
            if not chunk:
                break
            into.extend(chunk)
            head, sep, body = bytes(into).partition(b"\r\n\r\n")
            if sep and len(body) >= BODY:
                break
            time.sleep(0.02)


# Past the process's budget of unsent bytes (256 MiB), the connections whose
# write stopped moving are closed within seconds, not after the 60 s idle
# time, and their bodies are let go; a client that reads steadily keeps its
# connection and gets its whole body, and normal clients are answered.
@pytest.mark.parametrize("app", ["slow_readers_app", "slow_readers_app:asgi"])
def test_past_the_unsent_budget_stalled_readers_are_closed(qvserve, app):
    srv = qvserve(["--app-dir", str(APPS), app])
    pid = srv.proc.pid
    assert request(srv.port, "/")[2] == b"ok"
    idle = rss(pid)
    # A hundred bodies of 4 MiB are 400 MiB: those past the budget go, and
    # at most as many as it holds stay.
    n = 100
    kept = 256 * MIB // BODY
    readers = [slow_reader(srv.port, "/fresh") for _ in range(n)]
    got = bytearray()
    steady = threading.Thread(target=steady_reader, args=(srv.port, got))
    steady.start()
    peak = idle
    fewest = n
    normal = 0
    try:
        start = time.monotonic()
        while time.monotonic() - start < 10 and (steady.is_alive() or fewest > kept + 2):
            peak = max(peak, rss(pid))
            fewest = min(fewest, established(srv.port))
            status, _, body = request(srv.port, "/", timeout=5)
            assert (status, body) == (200, b"ok")
            normal += 1
            time.sleep(0.1)
        steady.join(20)
        assert fewest <= kept + 2, fewest
        held = rss(pid) - idle
        assert held < 256 * MIB + 48 * MIB, held // MIB
        assert peak - idle < n * BODY + 64 * MIB, (peak - idle) // MIB
        assert normal >= 5
    finally:
        for s in readers:
            s.close()
    head, _, body = bytes(got).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and b"content-length: 4194304" in head.lower()
    assert body == bytes(range(256)) * (BODY // 256)
    # Once the readers left, the server is back near where it started.
    assert poll(lambda: rss(pid) - idle < 48 * MIB), (rss(pid) - idle) // MIB
