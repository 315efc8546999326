"""The blocking pool with the real binary: the default start of a WSGI
application, slow and raising views beside the loop's own answers, bodies
produced lazily, more requests than the pool takes, and the stop."""
import os
import re
import signal
import socket
import threading
import time

import pytest

from qvserve_e2e import APPS, wait_for_file

POOL = ["--app-dir", str(APPS), "--health-path", "/health", "--metrics"]


def request(port, path, timeout=30, headers=""):
    """One GET on a fresh connection; (status, headers dict, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{headers}\r\n".encode())
        return read_response(s)


def read_response(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        assert chunk, buf
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        hdrs[k.strip().lower()] = v.strip()
    if "content-length" in hdrs:
        n = int(hdrs["content-length"])
        while len(rest) < n:
            chunk = s.recv(65536)
            assert chunk
            rest += chunk
        return status, hdrs, rest[:n]
    assert hdrs.get("transfer-encoding") == "chunked", hdrs
    body, complete = dechunk(s, rest)
    assert complete, "the chunked body ended without its terminator"
    return status, hdrs, body


def dechunk(s, rest):
    """Reads a chunked body; (body, whether the terminator came)."""
    parts = []
    buf = bytearray(rest)
    pos = 0

    def need(n):
        while len(buf) - pos < n:
            chunk = s.recv(1 << 20)
            if not chunk:
                return False
            buf.extend(chunk)
        return True

    while True:
        while buf.find(b"\r\n", pos) < 0:
            if not need(len(buf) - pos + 1):
                return b"".join(parts), False
        eol = buf.find(b"\r\n", pos)
        size = int(bytes(buf[pos:eol]).split(b";")[0], 16)
        pos = eol + 2
        if not need(size + 2):
            parts.append(bytes(buf[pos:pos + size]))
            return b"".join(parts), False
        if size == 0:
            return b"".join(parts), True
        parts.append(bytes(buf[pos:pos + size]))
        pos += size + 2
        if pos > (1 << 22):
            del buf[:pos]
            pos = 0


def gen_body(n, size):
    return b"".join(bytes([65 + i % 26]) * (size + i * 777) for i in range(n))


def test_default_start_serves_on_blocking_threads(qvserve):
    srv = qvserve(["--app-dir", str(APPS), "--health-path", "/health", "pool_app"])
    k = max(1, min(8, os.cpu_count()))
    assert srv.output.splitlines()[0].endswith(f"(protocol=wsgi workers=1) blocking-threads={k} (auto)".encode())
    status, hdrs, body = request(srv.port, "/")
    assert (status, body) == (200, b"Hello from the pool")
    assert 0 <= int(hdrs["x-thread"]) < k
    # The loop answers the health path itself: no thread stamp.
    status, hdrs, _ = request(srv.port, "/health")
    assert status == 200 and "x-thread" not in hdrs
    assert srv.stop() == 0


def test_slow_views_do_not_stall_the_loop(qvserve, tmp_path):
    (tmp_path / "a.txt").write_bytes(b"static bytes")
    srv = qvserve([*POOL, "--blocking-threads", "4", "--static", f"/s={tmp_path}", "pool_app"])
    assert b" blocking-threads=4\n" in srv.output.splitlines(keepends=True)[0]
    results = []
    gate = tmp_path / "open"

    def sleeper(i):
        results.append(request(srv.port, f"/sleep?started={tmp_path / f'started{i}'}&until={gate}"))

    threads = [threading.Thread(target=sleeper, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    try:
        # The four views run side by side: each is inside before any leaves.
        for i in range(4):
            wait_for_file(tmp_path / f"started{i}")
        # While every pool thread is held, the loop's own answers come.
        for path, want in [("/health", b'{"status":"ok"}'), ("/s/a.txt", b"static bytes")]:
            status, _, body = request(srv.port, path)
            assert (status, body) == (200, want)
        status, _, body = request(srv.port, "/__metrics")
        assert status == 200 and b"http_requests_total" in body
        assert results == []
    finally:
        gate.touch()
    for t in threads:
        t.join()
    assert len(results) == 4
    assert all(r[0] == 200 and r[2] == b"slept" for r in results)
    assert sorted(r[1]["x-thread"] for r in results) == ["0", "1", "2", "3"]
    assert srv.stop() == 0


def test_raising_view_gets_500_and_close_and_the_pool_goes_on(qvserve):
    srv = qvserve([*POOL, "--blocking-threads", "2", "pool_app"])
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        s.sendall(b"GET /boom HTTP/1.1\r\nHost: x\r\n\r\n")
        status, hdrs, body = read_response(s)
        assert (status, body) == (500, b"Failed to process request")
        assert hdrs["x-thread"] in ("0", "1")
        assert hdrs["connection"] == "close"
        assert s.recv(1) == b""
    for _ in range(4):
        assert request(srv.port, "/")[0] == 200
    assert srv.stop() == 0


def test_more_requests_than_the_pool_takes_are_all_answered(qvserve):
    srv = qvserve([*POOL, "--blocking-threads", "2", "pool_app"])
    n = 300
    socks = [socket.create_connection(("127.0.0.1", srv.port), timeout=60) for _ in range(n)]
    try:
        for s in socks:
            s.sendall(b"GET /sleep?s=0.002 HTTP/1.1\r\nHost: x\r\n\r\n")
        answers = [read_response(s) for s in socks]
    finally:
        for s in socks:
            s.close()
    assert [a[0] for a in answers] == [200] * n
    assert all(a[2] == b"slept" for a in answers)
    assert srv.stop() == 0


@pytest.mark.parametrize("n,size", [(3, 10), (40, 100000), (12, 700000)])
def test_generated_bodies_stream_whole(qvserve, n, size):
    srv = qvserve([*POOL, "--blocking-threads", "2", "pool_app"])
    with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
        # Two in a row on one connection: the second stream follows the first.
        for _ in range(2):
            s.sendall(f"GET /gen?n={n}&size={size} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            status, hdrs, body = read_response(s)
            assert status == 200
            assert hdrs["transfer-encoding"] == "chunked" and "content-length" not in hdrs
            assert hdrs["x-thread"] in ("0", "1")
            assert body == gen_body(n, size)
    assert srv.stop() == 0


def test_raise_after_the_first_chunk_ends_the_body_without_terminator(qvserve, tmp_path):
    srv = qvserve([*POOL, "--blocking-threads", "2", "pool_app"])
    mark = tmp_path / "closed"
    with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
        s.sendall(f"GET /gen?n=5&size=1000&raise=2&mark={mark} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, rest = buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200 ") and b"transfer-encoding: chunked" in head
        body, complete = dechunk(s, rest)
    assert not complete
    assert body == gen_body(2, 1000)
    srv.wait_for(b"qvserve: streamed response raised after its head: generator broke after its head\n")
    assert mark.read_text() == "closed"
    assert request(srv.port, "/")[0] == 200
    assert srv.stop() == 0


def test_client_gone_mid_stream_closes_the_iterable(qvserve, tmp_path):
    srv = qvserve([*POOL, "--blocking-threads", "1", "pool_app"])
    mark = tmp_path / "closed"
    with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
        s.sendall(f"GET /gen?n=500&size=100000&mark={mark} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        got = 0
        while got < 300000:
            got += len(s.recv(65536))
    # The file exists a moment before close() has written to it.
    deadline = time.monotonic() + 20
    while not (mark.exists() and mark.read_text() == "closed") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert mark.exists() and mark.read_text() == "closed"
    # The one pool thread is free again.
    assert request(srv.port, "/")[2] == b"Hello from the pool"
    assert srv.stop() == 0


class Prefixed:
    """A socket whose first bytes were already read."""

    def __init__(self, sock, prefix):
        self.sock, self.prefix = sock, prefix

    def recv(self, n):
        if self.prefix:
            out, self.prefix = self.prefix[:n], self.prefix[n:]
            return out
        return self.sock.recv(n)


def test_slow_reader_gets_the_whole_body(qvserve):
    srv = qvserve([*POOL, "--blocking-threads", "2", "pool_app"])
    with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
        s.sendall(b"GET /gen?n=30&size=100000 HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        for _ in range(300):  # one byte per millisecond at first
            got += s.recv(1)
            time.sleep(0.001)
        status, _, body = read_response(Prefixed(s, got))
    assert status == 200
    assert body == gen_body(30, 100000)
    assert srv.stop() == 0


def test_sigterm_answers_the_request_in_progress_then_exits_0(qvserve, tmp_path):
    srv = qvserve([*POOL, "--blocking-threads", "2", "pool_app"])
    out = []
    started = tmp_path / "started"
    t = threading.Thread(target=lambda: out.append(request(srv.port, f"/sleep?s=1.5&started={started}")))
    t.start()
    wait_for_file(started)
    srv.proc.send_signal(signal.SIGTERM)
    t.join(30)
    assert out and out[0][0] == 200 and out[0][2] == b"slept"
    assert srv.proc.wait(30) == 0


def test_a_view_stuck_past_the_budget_is_left_behind_with_exit_0(qvserve, tmp_path):
    srv = qvserve([*POOL, "--blocking-threads", "2", "pool_app"])
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=60)
    started = tmp_path / "started"
    s.sendall(f"GET /sleep?s=60&started={started} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    wait_for_file(started)
    t0 = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(40) == 0
    took = time.monotonic() - t0
    s.close()
    line = (b"qvserve: 1 handler thread(s) still inside the application 5 s after the drain; "
            b"exiting without them\n")
    srv.wait_for(line)
    assert srv.output.endswith(line)
    # The loop's drain (5 s) and the join budget (5 s), not the 60 s view.
    assert 8 < took < 30


def test_plain_loop_lets_application_threads_run_while_idle(qvserve):
    srv = qvserve(["--app-dir", str(APPS), "--blocking-threads", "0", "pool_app"])
    first = int(request(srv.port, "/ticks")[2])
    time.sleep(1.0)
    second = int(request(srv.port, "/ticks")[2])
    # A thread ticking every 10 ms: about 100 steps; frozen it made 1.
    assert second - first > 20, (first, second)
    assert srv.stop() == 0


def test_realtime_holds_and_messages_through_pool_threads(qvserve):
    import asyncio
    import json

    import websockets
    from realtime_clients import SSEClient

    fixtures = APPS.parents[1] / "tests" / "fixtures"
    srv = qvserve(["--realtime", "--blocking-threads", "2", "--app-dir", str(fixtures),
                   "--health-path", "/health", "hold_app:app"])
    assert srv.output.splitlines()[0].endswith(b" blocking-threads=2 realtime")
    port = srv.port

    def get_json(path):
        status, _, body = request(port, path)
        assert status == 200, body
        return json.loads(body)

    def wait_health(subscribers, sockets):
        deadline = time.monotonic() + 10
        while True:
            got = get_json("/health")
            if (got["subscribers"], got["sockets"]) == (subscribers, sockets):
                return
            assert time.monotonic() < deadline, got
            time.sleep(0.05)

    sse = SSEClient(port, "/stream").read_head()
    assert sse.status == 200 and sse.headers["x-worker"] == str(srv.proc.pid)
    wait_health(1, 0)
    get_json("/publish?channel=news&n=3&text=ev")
    assert sse.wait(lambda c: len(c.events) >= 3), sse.body
    assert [e[1] for e in sse.events] == ["ev 0", "ev 1", "ev 2"]

    async def scenario():
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws?channel=room") as a, \
                websockets.connect(f"ws://127.0.0.1:{port}/ws?channel=room") as b:
            await asyncio.to_thread(wait_health, 1, 2)
            for m in ["one", "two", "three"]:
                await a.send(m)
            await a.send("echo:back")
            assert await asyncio.wait_for(b.recv(), 10) == "back"
            got = await asyncio.to_thread(get_json, "/messages")
            assert [m[5] for m in got] == ["one", "two", "three", "echo:back"]
            assert {m[1] for m in got} == {"room"}

    asyncio.run(scenario())
    sse.close()
    wait_health(0, 0)
    assert srv.stop() == 0


def test_one_sockets_messages_keep_their_order_on_two_pool_threads(qvserve):
    import json

    from ws_raw import RawWS, wait_until

    fixtures = APPS.parents[1] / "tests" / "fixtures"
    srv = qvserve(["--realtime", "--blocking-threads", "2", "--app-dir", str(fixtures), "hold_app:app"])
    sockets = [RawWS(srv.port, f"/ws?channel=order{k}") for k in range(2)]
    assert [ws.status for ws in sockets] == [101, 101]
    # Each view pauses 0-3 ms; two sockets, so both threads have work.
    sent = {k: [f"pause:{(i + k) % 4}:{k}.{i}" for i in range(200)] for k in range(2)}
    for i in range(200):
        for k, ws in enumerate(sockets):
            ws.send_text(sent[k][i])

    def recorded():
        got = json.loads(request(srv.port, "/messages")[2])
        return got if len(got) >= 400 else None

    got = wait_until(recorded, timeout=60)
    for k in range(2):
        assert [m[5] for m in got if m[1] == f"order{k}"] == sent[k]
    for ws in sockets:
        ws.shut()
    assert srv.stop() == 0


@pytest.mark.parametrize("app,path,want", [
    ("flask_app:app", "/", b"Hello from Flask\n"),
    ("djsite", "/", b"Hello from Django\n"),
])
def test_frameworks_on_the_default_start(qvserve, app, path, want):
    srv = qvserve(["--app-dir", str(APPS), app])
    assert b" blocking-threads=" in srv.output and b" (auto)\n" in srv.output
    seen = set()
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        for _ in range(20):
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            status, hdrs, body = read_response(s)
            assert (status, body) == (200, want)
            seen.add(hdrs["x-thread"])
    assert seen and all(t.isdigit() for t in seen)
    # Requests side by side on separate connections, all answered.
    out = []
    threads = [threading.Thread(target=lambda: out.append(request(srv.port, path))) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [(r[0], r[2]) for r in out] == [(200, want)] * 16
    assert srv.stop() == 0
