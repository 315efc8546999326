"""Every response after which the server closes says `connection: close`,
and the close lets it reach the client: the write side is shut and request
bytes still arriving are dropped for a moment, so the client reads the
response and then an end of stream, never a reset."""
import signal
import socket
import threading
import time

import pytest

from qvserve_e2e import APPS, wait_for_file

PLAIN = ["--blocking-threads", "0", "--app-dir", str(APPS), "close_app"]
POOL = ["--blocking-threads", "8", "--app-dir", str(APPS), "close_app"]


def read_to_end(s, limit=60):
    """Everything until the server's end of stream; a reset fails the test."""
    s.settimeout(limit)
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            raise AssertionError(f"reset after {len(got)} bytes: {got[:300]!r}")
        if not chunk:
            return got
        got += chunk


def responses(raw):
    """(status, headers, body) of each response in `raw`, in order; every
    response here carries a content-length."""
    out = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        assert sep, raw[:300]
        lines = head.split(b"\r\n")
        headers = {k.lower(): v for k, v in (line.split(b": ", 1) for line in lines[1:])}
        n = int(headers[b"content-length"])
        assert len(rest) >= n, "a response cut short"
        out.append((int(lines[0].split(b" ")[1]), headers, rest[:n]))
        raw = rest[n:]
    return out


def keeps_sending(s, stop, chunk=b"x" * 16384):
    """An upload the server stops reading: goes on until the server is gone."""
    try:
        while not stop.is_set():
            s.sendall(chunk)
            time.sleep(0.005)
    except OSError:
        pass


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


EARLY = [
    ("400 malformed head", b"GET / HTTP/1.1\r\nHost x\r\n\r\n", 400),
    ("400 chunked framing", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3 5\r\n", 400),
    ("413 declared body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 413),
    ("414 long target", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    ("431 long head", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 40000 + b"\r\n\r\n", 431),
    ("501 other coding", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501),
]


@pytest.mark.parametrize("args", [PLAIN, POOL], ids=["plain", "pool"])
@pytest.mark.parametrize("name,request_bytes,status", EARLY, ids=[c[0] for c in EARLY])
def test_an_early_error_says_close_and_reaches_a_client_still_sending(qvserve, args, name, request_bytes, status):
    srv = qvserve(args)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        s.sendall(get("/") + request_bytes)
        stop = threading.Event()
        sender = threading.Thread(target=keeps_sending, args=(s, stop), daemon=True)
        sender.start()
        try:
            got = responses(read_to_end(s))
        finally:
            stop.set()
            sender.join(30)
    assert [(code, h[b"connection"]) for code, h, _ in got] == [(200, b"keep-alive"), (status, b"close")]


def test_a_head_that_never_ends_gets_408_with_close(qvserve):
    # The head time-out is 10 s; the sweep that applies it runs once a second.
    # (A later request on a kept-alive connection that stalls is closed
    # without an answer.)
    srv = qvserve(PLAIN)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        got = responses(read_to_end(s, limit=30))
    assert [(code, h[b"connection"]) for code, h, _ in got] == [(408, b"close")]


@pytest.mark.parametrize("args", [PLAIN, POOL], ids=["plain", "pool"])
def test_the_response_at_the_request_limit_says_close_and_arrives_whole(qvserve, args):
    # 130 pipelined requests, padded so that the server has not read them all
    # when the 100th response (the limit) ends the connection; each answer
    # is large enough to leave the socket's queue full at that moment.
    srv = qvserve(args)
    pad = b"X-Pad: " + b"p" * 1000 + b"\r\n"
    request = b"GET /big?20000 HTTP/1.1\r\nHost: x\r\n" + pad + b"\r\n"
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        s.sendall(request * 130)
        time.sleep(0.5)  # let the server reach the limit while nothing is read
        got = responses(read_to_end(s))
    assert len(got) == 100
    assert all(code == 200 and len(body) == 20000 for code, _, body in got)
    assert [h[b"connection"] for _, h, _ in got] == [b"keep-alive"] * 99 + [b"close"]


@pytest.mark.parametrize("args", [POOL, ["--app-dir", str(APPS), "close_app:app"]], ids=["pool", "asgi"])
def test_responses_finished_in_the_shutdown_drain_say_close(qvserve, args, tmp_path):
    # Keep-alive clients, each with a request in the worker pool's hands
    # when SIGTERM comes (one with a second request pipelined behind it):
    # every answer finished in the drain says close and arrives whole, and
    # no client sees keep-alive and then the end of its connection.
    srv = qvserve(args)
    conns = [socket.create_connection(("127.0.0.1", srv.port), timeout=30) for _ in range(8)]
    try:
        for s in conns:
            s.sendall(get("/"))
        first = [s.recv(65536) for s in conns]
        assert all(b"\r\nconnection: keep-alive\r\n" in r and r.endswith(b"ok") for r in first)
        for i, s in enumerate(conns):
            s.sendall(get(f"/sleep?3&{tmp_path / f'started{i}'}") + (get("/") if i == 0 else b""))
        # The application has them all; the drain lasts up to 5 s.
        for i in range(len(conns)):
            wait_for_file(tmp_path / f"started{i}")
        srv.proc.send_signal(signal.SIGTERM)
        got = [responses(read_to_end(s)) for s in conns]
    finally:
        for s in conns:
            s.close()
    for answers in got:
        assert [(code, h[b"connection"], body) for code, h, body in answers] == [(200, b"close", b"slept")]
    assert srv.stop() == 0


@pytest.mark.parametrize("args", [PLAIN, ["--workers", "2", "--app-dir", str(APPS), "close_app"]],
                         ids=["plain", "workers"])
def test_a_stop_during_a_view_on_the_loop_starts_nothing_pipelined_behind_it(qvserve, args, tmp_path):
    # Five pipelined views of 3 s, and SIGTERM while the first runs: the
    # view in hand is answered, with close (the stop came while it held the
    # loop, before its answer was framed), none behind it starts, and the
    # process ends within that view and the drain, not after all five.
    srv = qvserve(args)
    workers = "--workers" in args
    deadline = time.monotonic() + 60
    while workers and srv.output.count(b"Event loop started") < 2:
        assert time.monotonic() < deadline and srv.proc.poll() is None, srv.output
        time.sleep(0.05)
    marks = [tmp_path / f"started{i}" for i in range(5)]
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        s.sendall(b"".join(get(f"/sleep?3&{m}") for m in marks))
        wait_for_file(marks[0])
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        got = responses(read_to_end(s))
    assert srv.proc.wait(60) == 0
    took = time.monotonic() - t0
    assert [(code, h[b"connection"], body) for code, h, body in got] == [(200, b"close", b"slept")]
    assert [m.name for m in marks if m.exists()] == ["started0"]
    # The rest of the view (under 3 s) and the 5 s drain at the most.
    assert took < 8, took


def read_answers(s, n, limit=60):
    """(status, connection, body) of the next `n` responses; a reset or an
    end of stream before them fails the test."""
    s.settimeout(limit)
    got = b""
    while True:
        try:
            complete = responses(got)
        except AssertionError:  # a response still partial
            complete = []
        if len(complete) >= n:
            return [(code, h[b"connection"], body) for code, h, body in complete]
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            raise AssertionError(f"reset after {len(got)} bytes: {got[:300]!r}")
        assert chunk, f"closed after {got[:300]!r}"
        got += chunk


def test_a_next_request_sent_within_the_idle_time_is_served_after_a_busy_view(qvserve, tmp_path):
    # Idle time 2 s, views on the loop. Connection A, answered once, sends its
    # next request while B's 3 s view holds the loop: A's idle time has
    # passed when the loop looks again, but its request came in time, so it
    # is answered, late, and A stays open.
    srv = qvserve(["--idle-timeout", "2", *PLAIN])
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as a, \
            socket.create_connection(("127.0.0.1", srv.port), timeout=30) as b:
        a.sendall(get("/"))
        assert read_answers(a, 1) == [(200, b"keep-alive", b"ok")]
        started = tmp_path / "started"
        b.sendall(get(f"/sleep?3&{started}"))
        wait_for_file(started)
        a.sendall(get("/"))
        assert read_answers(a, 1) == [(200, b"keep-alive", b"ok")]
        assert read_answers(b, 1) == [(200, b"keep-alive", b"slept")]
    assert srv.stop() == 0
