"""Clients that ask for a large body and never read it: the server holds no
copy of a body it sends (the application's object goes out as it is, and
is let go of once the client is gone), and normal clients are answered
meanwhile."""
import socket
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
