"""The loop's limits with the real binary: a time-out judges what the
client sent, not how long a busy loop took to look at it, and a full slot
table gives way to a new client by closing the connection kept alive idle
the longest."""
import resource
import socket

import pytest

from qvserve_e2e import APPS
from test_e2e_blocking import read_response, request

APP = ["--app-dir", str(APPS), "--health-path", "/health", "overload_app"]
# Connection slots of one loop.
SLOTS = 1024


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


def test_complete_requests_behind_busy_views_are_served_not_timed_out(qvserve):
    # Views on the loop thread: ten views of 1.5 s keep the loop busy past
    # the 10 s head time-out. The connections are accepted (and found
    # empty) before any request is sent, so every request's time runs from
    # then; each request is whole in its socket from the start.
    srv = qvserve([*APP[:-1], "--blocking-threads", "0", APP[-1]])
    socks = [socket.create_connection(("127.0.0.1", srv.port), timeout=60) for _ in range(10)]
    try:
        # Answered only once the loop has accepted every connection before it.
        assert request(srv.port, "/health")[0] == 200
        for s in socks:
            s.sendall(get("/sleep?s=1.5"))
        got = [read_response(s)[0] for s in socks]
    finally:
        for s in socks:
            s.close()
    assert got == [200] * 10


def open_idle(port, n):
    """n connections, each answered once and then kept open, idle."""
    socks = []
    try:
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            socks.append(s)
            s.sendall(get("/"))
            assert read_response(s)[0] == 200, len(socks)
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks


@pytest.fixture
def many_descriptors():
    """Room for well over twice the slot count of sockets in this process and
    the server it starts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4 * SLOTS
    if hard != resource.RLIM_INFINITY and hard < want:
        pytest.skip(f"the descriptor limit ({hard}) is below {want}")
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_idle_keep_alives_past_the_slot_count_give_way_to_new_clients(qvserve, many_descriptors):
    # The default start: one loop. Every client of the 1,100 is answered,
    # the later ones in place of the connections idle the longest; a client
    # after them gets the loop's own answer and the application's at once.
    srv = qvserve(APP)
    idle = open_idle(srv.port, SLOTS + 76)
    try:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
            s.sendall(get("/health"))
            assert read_response(s)[0] == 200
            s.sendall(get("/"))
            status, _, body = read_response(s)
            assert (status, body) == (200, b"/")
        # The oldest connection was closed for them; the newest is still served.
        assert idle[0].recv(1) == b""
        idle[-1].sendall(get("/"))
        assert read_response(idle[-1])[0] == 200
    finally:
        for s in idle:
            s.close()
