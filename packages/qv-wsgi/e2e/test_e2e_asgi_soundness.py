"""ASGI executor soundness on the real binary: one client's bytes never
reach another, responses leave when sent, gone sockets end their tasks."""
import http.client
import socket
import time

import pytest

from qvserve_e2e import qv_env
from test_e2e_asgi import dechunk, lines, raw_request, start, wait_for_line
from ws_raw import RawWS


@pytest.fixture
def log(tmp_path):
    path = tmp_path / "log.txt"
    path.write_text("")
    return path


def test_a_stream_whose_head_fails_sends_nothing_to_the_slots_next_client(qvserve, log):
    srv = start(qvserve, "asgi_sound_app:app", env=qv_env(QV_TEST_LOG=str(log)))
    out = raw_request(srv.port, b"GET /bad-head-stream HTTP/1.1\r\nHost: x\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 500 ")
    # The task learns at once that its slot is gone and stops streaming.
    wait_for_line(log, "bad-head-stream ended")
    # The lowest free slot is reused at once: every next client gets it.
    for _ in range(3):
        for path in (b"/stream?n=3", b"/plain"):
            out = raw_request(srv.port, b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              read_until_close=b"stream" not in path)
            assert out.startswith(b"HTTP/1.1 200 OK\r\n") and b"A-SECRET" not in out, out


# --- a WebSocket whose client has gone ---------------------------------------------------

def end_ws(ws, ending):
    if ending == "close":
        ws.close(1001)
        ws.shut()
    else:
        ws.vanish()


@pytest.mark.parametrize("ending", ["close", "vanish"])
def test_a_socket_that_pushes_without_reading_ends_when_its_client_goes(qvserve, log, ending):
    srv = start(qvserve, "asgi_sound_app:app", env=qv_env(QV_TEST_LOG=str(log)))
    ws = RawWS(srv.port, "/push")
    assert ws.status == 101
    assert ws.recv_message()[1].startswith(b"push ")
    end_ws(ws, ending)
    # The send raised an OSError the application could catch, and its loop ended.
    wait_for_line(log, "push ended ClientDisconnected")
    out = raw_request(srv.port, b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"hello /plain")
    assert b"stream raised" not in srv.output


@pytest.mark.parametrize("ending", ["close", "vanish"])
def test_starlette_gather_of_reader_and_writer_ends_with_its_client(qvserve, log, ending):
    pytest.importorskip("starlette")
    srv = start(qvserve, "framework_sound_app:star", env=qv_env(QV_TEST_LOG=str(log)))
    ws = RawWS(srv.port, "/gather")
    assert ws.status == 101
    assert ws.recv_message() == (1, b"tick 0")
    ws.send_text("hi")
    wait_for_line(log, "read hi")
    end_ws(ws, ending)
    wait_for_line(log, "gather ended")
    assert srv.stop() == 0


@pytest.mark.parametrize("path,logged", [("/refuse", None),
                                         ("/send-first", "send-first websocket.send before websocket.accept")])
def test_a_refused_handshake_on_a_reused_slot_is_answered_at_once(qvserve, log, path, logged):
    srv = start(qvserve, "asgi_sound_app:app", env=qv_env(QV_TEST_LOG=str(log)))
    first = RawWS(srv.port, "/linger")
    assert first.status == 101
    wait_for_line(log, "linger accepted")
    first.vanish()
    # The first socket's task lingers in its grace; the lowest free slot,
    # its slot, serves the next socket.
    second = RawWS(srv.port, path, timeout=3)
    assert second.status == 403
    assert b"refused the WebSocket handshake" in second.read_body(int(second.headers["content-length"]))
    if logged:
        wait_for_line(log, logged)


# --- responses leave when sent -----------------------------------------------------------

def test_starlette_background_task_does_not_hold_the_response(qvserve, log):
    pytest.importorskip("starlette")
    srv = start(qvserve, "framework_sound_app:star", "--access-log", env=qv_env(QV_TEST_LOG=str(log)))
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    conn.request("GET", "/bg?name=one")
    r = conn.getresponse()
    assert (r.status, r.read()) == (200, b"queued one")
    # The 2-second background task is still running, and the same
    # connection takes its next request meanwhile.
    conn.request("GET", "/bg?name=two")
    assert conn.getresponse().read() == b"queued two"
    assert not any("background done" in line for line in lines(log))
    conn.close()
    wait_for_line(log, "background done one")
    wait_for_line(log, "background done two")
    assert srv.output.count(b'"msg":"access","method":"GET","path":"/bg"') == 2, srv.output


# --- streams: the connection's end and one access-log line -------------------------------

ROADS = [("asgi_sound_app:app", "/stream?n=3", b"part2;"),
         ("pool_app", "/gen?n=3&size=1000", b"C" * 100)]


@pytest.mark.parametrize("app,path,tail", ROADS, ids=["asgi-executor", "wsgi-pool-generator"])
def test_a_stream_honours_the_end_of_its_connection_and_logs_once(qvserve, app, path, tail):
    srv = start(qvserve, app, "--access-log")
    asks = [(b"HTTP/1.1", b"Connection: close\r\n"), (b"HTTP/1.0", b"")]
    for protocol, extra in asks:
        # The server closes: raw_request reads until it does.
        out = raw_request(srv.port, b"GET " + path.encode() + b" " + protocol + b"\r\nHost: x\r\n" + extra + b"\r\n")
        head, _, body = out.partition(b"\r\n\r\n")
        assert b"\r\nconnection: close\r\n" in head + b"\r\n", head
        assert tail in body
    # Without either, the connection is kept and takes the next request.
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    for _ in range(2):
        conn.request("GET", path)
        r = conn.getresponse()
        assert r.getheader("connection") == "keep-alive" and r.read().endswith(tail)
    conn.close()
    wanted = len(asks) + 2
    srv.stop()
    assert srv.output.count(b'"msg":"access"') == wanted, srv.output


def test_fastapi_streaming_response_without_a_traceback(qvserve, tmp_path):
    pytest.importorskip("fastapi")
    err = tmp_path / "stderr.txt"
    with open(err, "wb") as f:
        srv = start(qvserve, "framework_sound_app:fast", "--access-log", stderr=f)
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    for _ in range(3):
        conn.request("GET", "/stream")
        r = conn.getresponse()
        assert r.getheader("transfer-encoding") == "chunked"
        assert r.read() == b"".join(b"line %d\n" % i for i in range(5))
    conn.close()
    srv.stop()
    printed = srv.output + err.read_bytes()
    assert b"Traceback" not in printed and b"Exception in callback" not in printed, printed
    assert srv.output.count(b'"msg":"access"') == 3, srv.output


def test_clients_that_stop_reading_hold_back_only_their_own_streams(qvserve):
    # No stall time-out: nothing but the fix frees what they hold.
    srv = start(qvserve, "asgi_sound_app:app", "--idle-timeout", "0")
    stalled = []
    for _ in range(2):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /big?n=268435456 HTTP/1.1\r\nHost: x\r\n\r\n")
        stalled.append(s)
    # Long enough for both to fill every buffer between them and the executor.
    time.sleep(3)
    out = raw_request(srv.port, b"GET /big?n=300000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                      timeout=20)
    assert out.endswith(b"\r\n0\r\n\r\n") and out.count(b"b") >= 300000
    ws = RawWS(srv.port, "/echo", timeout=20)
    ws.send_text("still moving")
    assert ws.recv_message() == (1, b"still moving")
    ws.vanish()
    for s in stalled:
        s.close()


def test_inverted_mode_places_a_tight_stream_by_running_the_loop(qvserve):
    srv = start(qvserve, "asgi_sound_app:app", env=qv_env(QV_INVERTED="1"), wait=False)
    srv.wait_for(b"inverted: the event loop runs inside asyncio")
    srv.wait_for(b"Event loop started")
    for _ in range(2):
        out = raw_request(srv.port, b"GET /tight?n=2000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, body = out.partition(b"\r\n\r\n")
        data, _, terminated = dechunk(body)
        assert data == b"".join(b"%d" % (i % 10) for i in range(2000)) and terminated
    assert b"would not take" not in srv.output


# --- a client that leaves while its request is with the executor ------------------------

def close_wait_sockets(port):
    """Server-side sockets of the port whose client has closed (CLOSE_WAIT)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "08":
                count += 1
    return count


LEAVING = {
    # the request is read straight after the accept
    "fresh": b"GET /await-disconnect?tag=T&then=W HTTP/1.1\r\nHost: x\r\n\r\n",
    # a second request on a kept-alive connection
    "keep-alive": b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /await-disconnect?tag=T&then=W HTTP/1.1\r\nHost: x\r\n\r\n",
    # bytes pipelined behind it stay unread, and the close still counts
    "pipelined": b"GET /await-disconnect?tag=T&then=W HTTP/1.1\r\nHost: x\r\n\r\n"
                 b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n",
}


@pytest.mark.parametrize("mode", ["executor", "inverted"])
@pytest.mark.parametrize("then", ["return", "answer"])
@pytest.mark.parametrize("shape", sorted(LEAVING))
def test_a_request_awaiting_its_disconnect_hears_of_its_client_leaving(qvserve, log, shape, then, mode):
    extra = {"QV_INVERTED": "1"} if mode == "inverted" else {}
    srv = start(qvserve, "asgi_sound_app:app", env=qv_env(QV_TEST_LOG=str(log), **extra))
    for i in range(3):
        tag = f"{shape}{i}"
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
            s.sendall(LEAVING[shape].replace(b"tag=T", b"tag=" + tag.encode()).replace(b"then=W",
                                                                                     b"then=" + then.encode()))
            if shape == "keep-alive":
                assert s.recv(65536).startswith(b"HTTP/1.1 200 OK")
            wait_for_line(log, f"await-disconnect {tag} waiting")
        wait_for_line(log, f"await-disconnect {tag} http.disconnect")
    # Every one of those connections is closed on the server's side too.
    deadline = time.monotonic() + 5
    while close_wait_sockets(srv.port) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert close_wait_sockets(srv.port) == 0
    out = raw_request(srv.port, b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"hello /plain")
    # Ending without an answer once the client has gone is no application error.
    assert b"raised" not in srv.output
    assert (b"inverted: the event loop runs inside asyncio" in srv.output) == (mode == "inverted")
    assert srv.stop() == 0
