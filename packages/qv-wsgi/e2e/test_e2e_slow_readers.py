"""Clients that ask for a large body and never read it: the server holds no
copy of a body it sends (the application's object goes out as it is, and
is let go of once the client is gone), normal clients are answered
meanwhile, and past the budget on large unsent bodies an ASGI application's
next large body waits until clients drain while small answers go on."""
import os
import socket
import time

import pytest

from qvserve_e2e import APPS
from test_e2e_blocking import request
from test_e2e_memory import rss

MIB = 1024 * 1024
BODY = 4 * MIB
# The server's budget on large unsent bodies: 256 MiB, or a quarter of a
# smaller machine's memory.
BUDGET = max(min(256 * MIB, os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4), 16 * MIB)


def slow_reader(port, path="/shared"):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    s.setblocking(False)
    return s


def has_head(s, seen):
    """Whether the answer's head has come on `s`; reads no further."""
    if seen.get(s):
        return True
    try:
        got = s.recv(4096)
    except BlockingIOError:
        return False
    seen[s] = seen.get(s, b"") + got
    return b"\r\n\r\n" in seen[s] or not got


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


def test_past_the_budget_an_asgi_large_body_waits_for_clients_to_drain(qvserve):
    srv = qvserve(["--app-dir", str(APPS), "slow_readers_app:asgi"])
    room = BUDGET // BODY
    readers = [slow_reader(srv.port) for _ in range(room + 6)]
    seen = {}
    try:
        def answered():
            return [s for s in readers if has_head(s, seen)]
        assert poll(lambda: len(answered()) >= room), (room, len(answered()))
        # The rest wait for the budget; small answers do not.
        assert request(srv.port, "/")[2] == b"ok"
        time.sleep(0.5)
        assert len(answered()) == room
        # Three clients go: three waiting bodies take their place.
        for s in answered()[:3]:
            readers.remove(s)
            s.close()
        assert poll(lambda: len(answered()) == room), (room, len(answered()))
        assert request(srv.port, "/")[2] == b"ok"
    finally:
        for s in readers:
            s.close()
