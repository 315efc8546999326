"""ASGI executor streams on the real binary: chunked bodies under the
credit windows, disconnects, and frameworks that stream."""
import http.client
import socket
import threading
import time

import pytest
import requests

from qvserve_e2e import qv_env
from test_e2e_asgi import base, dechunk, lines, raw_request, start, wait_for_line


@pytest.fixture
def log(tmp_path):
    path = tmp_path / "log.txt"
    path.write_text("")
    return path


def test_streamed_body_leaves_in_the_designed_pieces(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    out = raw_request(srv.port, b"GET /stream?n=70000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = out.partition(b"\r\n\r\n")
    assert b"transfer-encoding: chunked" in head.lower()
    assert b"content-length" not in head.lower()
    data, pieces, terminated = dechunk(body)
    assert data == b"s" * 70000 and terminated
    # The loop may join pieces that arrive together, never split them.
    assert sum(pieces) == 70000 and all(p in (32768, 4464, 65536, 70000, 37232) for p in pieces), pieces


def test_keep_alive_after_a_stream(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    conn.request("GET", "/stream?n=100000&piece=10000")
    r = conn.getresponse()
    assert r.read() == b"s" * 100000
    conn.request("GET", "/after")
    assert conn.getresponse().read() == b"hello /after"
    conn.close()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_slow_reader_is_paced_by_the_windows(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    total = 100 * 1024 * 1024
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(f"GET /stream?n={total}&piece=1048576 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    before = rss_kb(srv.proc.pid)
    got = 0
    peak = before
    t0 = time.monotonic()
    # Read slowly at first: the server must wait, not buffer the body.
    while got < 4 * 1024 * 1024:
        chunk = s.recv(65536)
        assert chunk
        got += len(chunk)
        time.sleep(0.002)
        peak = max(peak, rss_kb(srv.proc.pid))
    tail = b""
    while True:
        chunk = s.recv(1 << 20)
        got += len(chunk)
        # The terminator may arrive split over two reads.
        tail = (tail + chunk)[-7:]
        if not chunk or got >= total and tail == b"\r\n0\r\n\r\n":
            break
        if got % (8 << 20) < len(chunk):
            peak = max(peak, rss_kb(srv.proc.pid))
    s.close()
    assert got > total
    assert time.monotonic() - t0 < 120
    # A 100 MiB body never sits in memory: growth stays far below it.
    assert peak - before < 40 * 1024, (before, peak)


def test_each_stream_is_held_back_only_by_its_own_reader(qvserve):
    # Four clients read an endless streamed answer as fast as they can; four
    # more ask for it and never read. While the four stay connected, every
    # fast reader keeps receiving: nothing the streams share (the executor's
    # shared window, its order of turns) lets the stalled ones or one fast
    # stream hold the others back.
    srv = start(qvserve, "asgi_exec_app:app")
    ask = b"GET /stream?n=1000000000000&piece=16384 HTTP/1.1\r\nHost: x\r\n\r\n"
    stalled = []
    for _ in range(4):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(ask)
        stalled.append(s)
    got = [0] * 4
    stop = threading.Event()

    def read(i):
        with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
            s.sendall(ask)
            while not stop.is_set():
                n = len(s.recv(1 << 20))
                if n == 0:
                    return
                got[i] += n

    readers = [threading.Thread(target=read, args=(i,), daemon=True) for i in range(4)]
    try:
        for t in readers:
            t.start()
        start_counts = list(got)
        # A deadline that only ends a starved run: each moves megabytes a second.
        deadline = time.monotonic() + 60
        while min(g - s for g, s in zip(got, start_counts)) < 16 << 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        moved = [g - s for g, s in zip(got, start_counts)]
        assert min(moved) >= 16 << 20, moved
        # The stalled clients were there all along.
        for s in stalled:
            s.setblocking(False)
            assert len(s.recv(4096)) > 0
    finally:
        stop.set()
        for s in stalled:
            s.close()
        for t in readers:
            t.join(10)


def test_exception_after_the_head_truncates_the_body(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    out = raw_request(srv.port, b"GET /raise-after HTTP/1.1\r\nHost: x\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"partial" in out and not out.endswith(b"0\r\n\r\n")
    srv.wait_for(b"asgi-executor: stream raised after its head: ValueError: after the head\n")


def test_disconnect_reaches_the_application_only_after_the_client_went(qvserve, log):
    srv = start(qvserve, "asgi_exec_app:app", env=qv_env(QV_TEST_LOG=str(log)))
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    s.sendall(b"GET /watch HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"tick" not in got:
        chunk = s.recv(65536)
        assert chunk, got
        got += chunk
    time.sleep(0.3)
    assert not any(line.startswith("watch") for line in lines(log))
    s.close()
    wait_for_line(log, "watch http.disconnect")


# --- frameworks ------------------------------------------------------------------------

def test_starlette_application_unchanged(qvserve):
    srv = start(qvserve, "starlette_app:app")
    u = base(srv)
    assert requests.get(u + "/items/7?q=x").json() == {"id": 7, "q": "x"}
    r = requests.post(u + "/form", data={"name": "n"}, files={"file": ("a.txt", b"z" * 5000)})
    assert r.json() == {"name": "n", "file": "a.txt", "size": 5000}
    r = requests.get(u + "/stream")
    assert r.text == "".join("line %d\n" % i for i in range(5))
    assert r.headers.get("transfer-encoding") == "chunked"
    assert requests.get(u + "/bg?v=one").text == "queued"
    deadline = time.monotonic() + 5
    while requests.get(u + "/done").json() != ["one"] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert requests.get(u + "/done").json() == ["one"]
    r = requests.get(u + "/teapot")
    assert (r.status_code, r.json()) == (418, {"handled": "short and stout"})
    assert requests.get(u + "/crash").status_code == 500
    assert requests.get(u + "/nowhere").status_code == 404


def test_fastapi_application_unchanged(qvserve):
    srv = start(qvserve, "fastapi_app:app")
    u = base(srv)
    assert requests.get(u + "/items/3?q=a").json() == {"item_id": 3, "q": "a"}
    r = requests.get(u + "/items/notanint")
    assert r.status_code == 422
    assert requests.post(u + "/items", json={"name": "pen", "price": 1.5}).json() == {"name": "pen", "double": 3.0}
    r = requests.post(u + "/upload", data={"name": "doc"}, files={"file": ("f.bin", b"\x00" * 70000)})
    assert r.json() == {"name": "doc", "filename": "f.bin", "size": 70000}
    assert requests.get(u + "/stream").text == "chunk0;chunk1;chunk2;chunk3;"
    assert requests.get(u + "/bg?v=two").json() == {"queued": "two"}
    deadline = time.monotonic() + 5
    while requests.get(u + "/done").json() != ["two"] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert requests.get(u + "/done").json() == ["two"]
    r = requests.get(u + "/teapot")
    assert (r.status_code, r.json()) == (418, {"teapot": "short and stout"})
    assert requests.get(u + "/missing").json() == {"detail": "nope"}
    assert requests.get(u + "/openapi.json").json()["paths"]["/items/{item_id}"]


def test_shutdown_cuts_a_chunked_stream_short_without_foreign_bytes(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    s.sendall(b"GET /watch HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"tick" not in got:
        chunk = s.recv(65536)
        assert chunk
        got += chunk
    assert srv.stop() == 0
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    body = got.partition(b"\r\n\r\n")[2]
    # Whole chunks of the application's bytes only, and no terminator.
    data = b""
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line, 16)
        assert size > 0, "a terminator would claim a complete body"
        assert rest[size:size + 2] == b"\r\n" or len(rest) < size + 2
        data += rest[:size]
        body = rest[size + 2:]
    assert data and set(data.split(b"\n")) <= {b"tick", b""}
    assert b": close" not in got
