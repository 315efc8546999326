"""Realtime holds through the real binary: `--realtime --blocking-threads 0`
with tests/fixtures/hold_app.py. Held SSE streams read by an EventSource-grade
parser, WebSockets through Python's `websockets` client and raw frames,
publications with qvpub from a view, the health counts of held slots, and
the backpressure that ends a subscriber that stopped reading."""
import asyncio
import http.client
import json
import os
import socket
import struct
import time
from pathlib import Path

import pytest
import websockets

from realtime_clients import SSEClient

FIXTURES = Path(__file__).resolve().parents[1] / "tests" / "fixtures"
REALTIME = ["--realtime", "--blocking-threads", "0", "--app-dir", str(FIXTURES), "--health-path", "/health"]
UPGRADE_TEXT = "This endpoint holds WebSocket connections \u2014 connect with a WebSocket client\n"


def request(port, method, path, headers=None, body=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def health(port):
    status, _, body = request(port, "GET", "/health")
    assert status == 200
    return json.loads(body)


def wait_health(port, subscribers, sockets, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        got = health(port)
        if (got["subscribers"], got["sockets"]) == (subscribers, sockets):
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"health stayed {got}, wanted {subscribers}/{sockets}")
        time.sleep(0.05)


def publish(port, channel="news", n=1, text="event"):
    status, _, body = request(port, "GET", f"/publish?channel={channel}&n={n}&text={text}")
    assert status == 200, body
    return json.loads(body)


def messages(port):
    return json.loads(request(port, "GET", "/messages")[2])


@pytest.fixture
def server(qvserve):
    return qvserve([*REALTIME, "hold_app:app"])


def open_stream(port, path, headers=None, **kw):
    client = SSEClient(port, path, headers, **kw).read_head()
    assert client.status == 200, client.head
    return client


def test_sse_hold_head_events_and_clean_up(server):
    port = server.port
    news = [open_stream(port, "/stream") for _ in range(2)]
    sport = open_stream(port, "/stream?channel=sport")
    wait_health(port, 3, 0)

    head = news[0].head.decode("latin-1").lower()
    assert head.startswith("http/1.1 200 ok\r\n")
    assert news[0].headers["content-type"] == "text/event-stream"
    assert news[0].headers["cache-control"] == "no-cache"
    assert news[0].headers["x-accel-buffering"] == "no"
    assert news[0].headers["x-worker"] == str(server.proc.pid)
    assert news[0].headers["x-app"] == "kept"
    assert "qv-hold" not in head and "qv-channel" not in head
    assert news[0].body.startswith(b": open\n\n")

    ids = publish(port, "news", 5)
    assert ids == sorted(ids) and len(set(ids)) == 5 and ids[0] >= 1, "ids come from the shared counter"
    want = [("", f"event {i}") for i in range(5)]
    for c in news:
        assert c.wait(lambda c: len(c.events) >= 5), c.body
        assert c.events == want
    publish(port, "sport", 1, "goal")
    assert sport.wait(lambda c: len(c.events) >= 1)
    assert sport.events == [("", "goal 0")], "only its own channel"
    assert news[1].comments == ["open"]

    for c in news + [sport]:
        c.close()
    wait_health(port, 0, 0)
    assert request(port, "GET", "/messages")[0] == 200, "the server keeps serving"


def test_no_hold_without_status_200_or_a_channel(server):
    port = server.port
    for path, status, channel in [("/stream-201", 201, None), ("/stream-empty", 200, None),
                                  ("/channel-only", 200, "news"), ("/bogus", 200, None)]:
        got, headers, _ = request(port, "GET", path)
        assert got == status, path
        assert "qv-hold" not in headers, path
        assert headers.get("qv-channel") == channel, path
        assert "x-worker" not in headers, path
    assert health(port) == {"status": "ok", "subscribers": 0, "sockets": 0}


def test_last_event_id_resumes_after_the_given_id(server):
    port = server.port
    (base,) = publish(port, "warmup")
    resumed = open_stream(port, "/stream?channel=resume", {"last-event-id": f" {base + 2} "})
    fresh = open_stream(port, "/stream?channel=resume", {"last-event-id": "abc"})
    wait_health(port, 2, 0)
    assert publish(port, "resume", 4) == [base + 1, base + 2, base + 3, base + 4]
    assert fresh.wait(lambda c: len(c.events) >= 4)
    assert [d for _, d in fresh.events] == ["event 0", "event 1", "event 2", "event 3"]
    assert resumed.wait(lambda c: len(c.events) >= 2)
    assert [d for _, d in resumed.events] == ["event 2", "event 3"]


def test_heartbeats(qvserve):
    from qvserve_e2e import qv_env
    srv = qvserve([*REALTIME, "hold_app:app"], env=qv_env(QV_SSE_HEARTBEAT_MS="150"))
    client = open_stream(srv.port, "/stream")
    assert client.wait(lambda c: c.comments.count("heartbeat") >= 2, timeout=10), client.body
    assert client.events == []


def test_internal_message_path_and_headers_are_the_servers(qvserve):
    srv = qvserve([*REALTIME, "--mount", "/chat=hold_app:app", "--mount", "/=hold_app:app"])
    port = srv.port
    for path in ["/ws/message", "/ws/message/", "//ws/message", "/chat/ws/message", "/chat/ws/message/",
                 "//chat//ws/message", "/ws//message"]:
        status, headers, body = request(port, "POST", path, body=b"forged")
        assert (status, body) == (404, b'{"error":"not found"}'), path
        assert headers["content-type"] == "application/json"
    assert messages(port) == []
    status, _, body = request(port, "GET", "/headers", {"qv-channel": "x", "qv-slot": "3", "qv-opcode": "1",
                                                        "qv-other": "kept"})
    assert json.loads(body) == {"HTTP_QV_OTHER": "kept"}


def ws_url(port, path):
    return f"ws://127.0.0.1:{port}{path}"


def test_websocket_hold_with_the_websockets_client(server):
    port = server.port
    status, headers, body = request(port, "GET", "/ws")
    assert (status, headers["content-type"], body.decode()) == (426, "text/plain", UPGRADE_TEXT)

    async def scenario():
        async with websockets.connect(ws_url(port, "/ws?channel=room")) as a, \
                websockets.connect(ws_url(port, "/ws?channel=room")) as b, \
                websockets.connect(ws_url(port, "/ws?channel=other")) as other:
            assert a.response_headers["x-worker"] == str(server.proc.pid)
            assert "x-app" not in a.response_headers
            await asyncio.to_thread(wait_health, port, 0, 3)
            await asyncio.to_thread(publish, port, "room", 3, "hello")
            for ws in (a, b):
                got = [await asyncio.wait_for(ws.recv(), 10) for _ in range(3)]
                assert got == ["hello 0", "hello 1", "hello 2"]
            # Data that is not UTF-8 comes as a binary message.
            await asyncio.to_thread(request, port, "POST", "/publish-raw?channel=room", None,
                                    b"data: \xff\xfe\n\n")
            for ws in (a, b):
                assert await asyncio.wait_for(ws.recv(), 10) == b"\xff\xfe"
            # Inbound messages reach the application in order.
            for m in ["one", "two", b"\x00\x01bin", "caf\u00e9"]:
                await a.send(m)
            pong = await a.ping(b"p")
            await asyncio.wait_for(pong, 10)
            await asyncio.wait_for(other.ping(), 10)
            got = await asyncio.to_thread(messages, port)
            assert [(m[0], m[1], m[3], m[4], m[5]) for m in got] == [
                ("", "room", "1", "text/plain; charset=utf-8", "one"),
                ("", "room", "1", "text/plain; charset=utf-8", "two"),
                ("", "room", "2", "application/octet-stream", "\x00\x01bin"),
                ("", "room", "1", "text/plain; charset=utf-8", "caf\u00c3\u00a9"),
            ]
            assert len({m[2] for m in got}) == 1
            # The echo view publishes back to the channel.
            await a.send("echo:back")
            assert await asyncio.wait_for(b.recv(), 10) == "back"
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(other.recv(), 0.3)
            await b.close()
            assert b.close_code == 1000
        await asyncio.to_thread(wait_health, port, 0, 0)

    asyncio.run(scenario())


def test_messages_reach_the_mount_that_holds_the_socket(qvserve):
    srv = qvserve([*REALTIME, "--mount", "/=hold_app:app", "--mount", "/chat=hold_app:app"])

    async def scenario():
        async with websockets.connect(ws_url(srv.port, "/chat/ws?channel=c")) as chat, \
                websockets.connect(ws_url(srv.port, "/ws?channel=r")) as root:
            await chat.send("to chat")
            await root.send("to root")
            await asyncio.wait_for(chat.ping(), 10)
            await asyncio.wait_for(root.ping(), 10)

    asyncio.run(scenario())
    assert [(m[0], m[1], m[5]) for m in messages(srv.port)] == [("/chat", "c", "to chat"), ("", "r", "to root")]


def raw_ws(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall((f"GET {path} HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
               "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


def masked_frame(opcode, payload):
    mask = b"\x01\x02\x03\x04"
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    assert len(payload) < 126
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body


def read_until_close(s):
    data = b""
    s.settimeout(10)
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk


def test_invalid_utf8_text_closes_with_1007_and_never_reaches_the_app(server):
    s = raw_ws(server.port, "/ws?channel=room")
    s.sendall(masked_frame(1, b"ok"))
    deadline = time.monotonic() + 10
    while not messages(server.port) and time.monotonic() < deadline:
        time.sleep(0.05)
    s.sendall(masked_frame(1, b"bad \xc3\x28"))
    data = read_until_close(s)
    s.close()
    assert data[:2] == b"\x88\x02" and struct.unpack("!H", data[2:4])[0] == 1007, data
    assert [m[5] for m in messages(server.port)] == ["ok"]
    wait_health(server.port, 0, 0)


def test_slow_view_pauses_reading_and_keeps_order(server):
    s = raw_ws(server.port, "/ws?channel=room")
    s.sendall(masked_frame(1, b"slow:0.3") + masked_frame(1, b"after") + masked_frame(2, b"\x00last"))
    deadline = time.monotonic() + 10
    while len(messages(server.port)) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [m[5] for m in messages(server.port)] == ["slow:0.3", "after", "\x00last"]
    s.sendall(masked_frame(8, struct.pack("!H", 1000)))
    data = read_until_close(s)
    s.close()
    assert data == b"\x88\x02\x03\xe8"
    wait_health(server.port, 0, 0)


def test_clients_that_go_away_leave_nothing_behind(server):
    port = server.port
    streams = [open_stream(port, f"/stream?channel=c{i % 3}") for i in range(30)]
    sockets = [raw_ws(port, "/ws?channel=c1") for _ in range(10)]
    wait_health(port, 30, 10)
    for c in streams[:15]:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()  # reset
    for c in streams[15:]:
        c.close()
    for s in sockets:
        s.close()
    wait_health(port, 0, 0)
    ids = publish(port, "c1", 3)  # nothing left to deliver to
    # Publication is asynchronous: the resumption id keeps those three out.
    late = open_stream(port, "/stream?channel=c1", {"last-event-id": str(ids[-1])})
    publish(port, "c1", 1, "late")
    assert late.wait(lambda c: len(c.events) >= 1)
    assert late.events == [("", "late 0")]


def test_a_subscriber_that_stops_reading_is_ended_and_the_others_keep_receiving(server):
    port = server.port
    stuck = open_stream(port, "/stream?channel=flood", rcvbuf=4096)
    reader = open_stream(port, "/stream?channel=flood")
    wait_health(port, 2, 0)
    line = b"outbox refused a response chunk (backpressure at 65536 bytes pending)"
    text = "x" * 6000
    sent = 0
    # Batches small enough for the bus lane, while the reader keeps up.
    while line not in server.output and sent < 2000:
        publish(port, "flood", 10, text)
        sent += 10
        assert reader.wait(lambda c: len(c.events) >= sent, timeout=20), (sent, len(reader.events))
    assert line in server.output
    out = server.output.decode()
    assert ("'s outbox refused a response chunk (backpressure at 65536 bytes pending) \u2014 ending this "
            "connection rather than dropping bytes the client cannot know are missing\n") in out
    publish(port, "flood", 10, text)
    sent += 10
    assert reader.wait(lambda c: len(c.events) >= sent, timeout=20)
    assert [d for _, d in reader.events] == [f"{text} {i % 10}" for i in range(sent)]
    wait_health(port, 1, 0)
    # What the stopped client had received is a gap-free prefix, then the end.
    assert stuck.wait_closed(timeout=20)
    got = [d for _, d in stuck.events]
    assert got == [f"{text} {i % 10}" for i in range(len(got))]
    assert len(got) < sent


def test_realtime_alone_runs_on_the_plain_loop(qvserve):
    # No topology flag: a single application with --realtime gets no blocking threads.
    srv = qvserve(["--realtime", "--app-dir", str(FIXTURES), "hold_app:app"])
    banner = [line for line in srv.output.split(b"\n") if line.startswith("\U0001f525".encode())][0]
    assert banner.endswith(b"(protocol=wsgi workers=1) realtime"), banner
    client = open_stream(srv.port, "/stream")
    assert client.headers["x-worker"] == str(srv.proc.pid)


@pytest.mark.parametrize("threads", ["0", "2"])
def test_a_burst_reaches_readers_that_keep_up(qvserve, threads):
    # 100 events of 1 KB published at once: more than the 65536-byte cap if
    # they were all queued before any went out.
    from ws_raw import RawWS
    srv = qvserve([*REALTIME[:2], threads, *REALTIME[3:], "hold_app:app"])
    port = srv.port
    streams = [open_stream(port, "/stream?channel=burst") for _ in range(3)]
    sockets = [RawWS(port, "/ws?channel=burst") for _ in range(2)]
    assert all(ws.status == 101 for ws in sockets)
    wait_health(port, 3, 2)
    text = "b" * 1000
    assert len(publish(port, "burst", 100, text)) == 100
    want = [f"{text} {i}" for i in range(100)]
    for c in streams:
        c.wait(lambda c: len(c.events) >= 100, timeout=20)
        assert [d for _, d in c.events] == want and not c.closed
    for ws in sockets:
        assert [ws.recv_message() for _ in range(100)] == [(1, w.encode()) for w in want]
    assert b"outbox refused" not in srv.output
    wait_health(port, 3, 2)


@pytest.mark.parametrize("start", [[], ["--workers", "2"]], ids=["default start", "two workers"])
def test_bursts_larger_than_a_bus_lane_reach_readers_that_keep_up(qvserve, start):
    # A MiB of 1 KB events from one view, then four views publishing 280
    # each at once: several times what a worker's bus lane holds. Views run
    # on the event loop (the default under --realtime, and with --workers),
    # whose lane drains only once the view returns; with two workers the
    # views of both write both lanes at once.
    import threading
    srv = qvserve(["--realtime", *start, "--app-dir", str(FIXTURES), "--health-path", "/health", "hold_app:app"])
    port = srv.port
    # With views on the loop a stream's head follows its registration.
    streams = [open_stream(port, "/stream?channel=burst") for _ in range(5)]
    pad = "b" * 1000
    one, each = 1100, 280

    def read_until(n):
        readers = [threading.Thread(target=c.wait, args=(lambda c: len(c.events) >= n, 60)) for c in streams]
        for t in readers:
            t.start()
        return readers

    readers = read_until(one)
    assert len(publish(port, "burst", one, "one" + pad)) == one
    for t in readers:
        t.join()
    want = [f"one{pad} {i}" for i in range(one)]
    for c in streams:
        assert [d for _, d in c.events] == want and not c.closed

    readers = read_until(one + 4 * each)
    views = [threading.Thread(target=publish, args=(port, "burst", each, f"v{k}{pad}")) for k in range(4)]
    for t in views:
        t.start()
    for t in views + readers:
        t.join()
    for c in streams:
        got = [d for _, d in c.events[one:]]
        assert len(got) == 4 * each and not c.closed
        for k in range(4):
            assert [d for d in got if d.startswith(f"v{k}")] == [f"v{k}{pad} {i}" for i in range(each)]
    assert b"bus lane" not in srv.output and b"outbox refused" not in srv.output


@pytest.mark.parametrize("held_up", ["stopped", "busy"])
def test_publications_a_worker_missed_end_its_streams(qvserve, tmp_path, held_up):
    # One worker cannot read its bus lane while the other floods the channel:
    # the lane fills and the publisher skips it. Every stream then either
    # got every event or was ended after a gap-free prefix, and a line names
    # the lane and the count.
    import re
    import signal
    import threading

    from qvserve_e2e import APPS, wait_for_file
    srv = qvserve(["--workers", "2", "--realtime", "--blocking-threads", "0", "--app-dir", str(APPS),
                   "flood_app:app"])
    port = srv.port
    streams = []
    for _ in range(5):
        if len({c.headers["x-worker"] for c in streams}) == 2:
            break
        opening = [SSEClient(port, "/stream?pause=0.2") for _ in range(8)]
        streams += [c.read_head() for c in opening]
    assert len({c.headers["x-worker"] for c in streams}) == 2
    assert all(c.status == 200 for c in streams)
    n = 400
    readers = [threading.Thread(target=c.wait, args=(lambda c: len(c.events) >= n, 60)) for c in streams]
    held = int(streams[0].headers["x-worker"])
    sleeper = None
    if held_up == "stopped":
        os.kill(held, signal.SIGSTOP)
    else:
        # A view that keeps one worker's loop busy until the gate opens;
        # meanwhile the other worker takes every new connection.
        started, gate = tmp_path / "started", tmp_path / "open"
        sleeper = threading.Thread(target=request, kwargs={"timeout": 150},
                                   args=(port, "GET", f"/gate?started={started}&until={gate}"))
        sleeper.start()
        wait_for_file(started)
        held = int(started.read_text())
    try:
        for t in readers:
            t.start()
        status, _, body = request(port, "GET", f"/flood?n={n}&size=1000")
        assert status == 200
        assert int(body) != held, "the other worker floods"
        others = [c for c in streams if int(c.headers["x-worker"]) != held]
        deadline = time.monotonic() + 60
        while any(len(c.events) < n and not c.closed for c in others) and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        if held_up == "stopped":
            os.kill(held, signal.SIGCONT)
        else:
            gate.touch()
    if sleeper is not None:
        sleeper.join()
    for t in readers:
        t.join()
    want = [f"{i} {'x' * 1000}" for i in range(n)]
    for c in streams:
        got = [d for _, d in c.events]
        assert got == want[:len(got)], "a gap-free prefix"
        assert len(got) == n or c.closed, (c.headers["x-worker"], len(got))
    ended = [c for c in streams if int(c.headers["x-worker"]) == held]
    assert ended and all(c.closed and len(c.events) < n for c in ended)
    # The line is written before the streams end; the output pipe may lag.
    srv.wait_for(b"qvserve: bus lane ")
    lines = re.findall(rb"qvserve: bus lane (\d+) dropped (\d+) publications .* ending (\d+) held streams",
                       srv.output)
    assert lines, srv.output
    assert sum(int(e) for _, _, e in lines) >= len(ended)


def test_a_forked_child_leaving_at_once_leaves_no_silent_hole(qvserve):
    # A view forks a child whose asyncio loop publishes several times what a
    # lane holds, waits for it, and the child leaves with os._exit. A reader
    # that keeps up gets every event, or its stream ends after a gap-free
    # prefix with the line naming the lane; it is never left open with a
    # hole.
    from qvserve_e2e import APPS
    srv = qvserve(["--realtime", "--app-dir", str(APPS), "flood_app:app"])
    port = srv.port
    client = open_stream(port, "/stream?channel=fork")
    n = 3000
    status, _, _ = request(port, "GET", f"/fork?channel=fork&n={n}&size=1000", timeout=60)
    assert status == 200
    # The child is gone: what it published is on the lane, or counted.
    client.wait(lambda c: len(c.events) >= n or c.closed, 60)
    got = [d for _, d in client.events]
    assert got == [f"{i} {'x' * 1000}" for i in range(len(got))], "a gap-free prefix"
    if len(got) < n:
        assert client.closed, f"open after {len(got)} of {n} events"
        srv.wait_for(b"qvserve: bus lane ")
        assert b"dropped" in srv.output
    client.close()


def wait_refused(port, timeout=60):
    """Waits until the listener is closed: a stopping server's drain has begun."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        except (ConnectionRefusedError, ConnectionResetError):
            # A connect the listen queue held as the listener closed is reset.
            return
        assert time.monotonic() < deadline, "the listener stayed open"
        time.sleep(0.01)


def test_a_view_publishing_in_the_drain_is_answered(qvserve, tmp_path):
    # A view on a blocking thread publishes 2,000 x 1 KB, several times what
    # its worker's bus lane holds, only once the stop's drain has begun. The
    # loop reads its lane through the drain, so no publish waits out its
    # hold: the view ends, is answered within the drain, and the process
    # exits without leaving a thread behind.
    import signal
    import threading

    from qvserve_e2e import APPS, wait_for_file
    srv = qvserve(["--realtime", "--blocking-threads", "2", "--app-dir", str(APPS), "flood_app:app"])
    started, gate = tmp_path / "started", tmp_path / "open"
    answer = {}

    def ask():
        try:
            answer["got"] = request(srv.port, "GET", f"/publish?n=2000&size=1000&started={started}&until={gate}",
                                    timeout=60)
        except OSError as e:
            answer["got"] = (None, None, repr(e).encode())

    asker = threading.Thread(target=ask)
    asker.start()
    try:
        wait_for_file(started)
        srv.proc.send_signal(signal.SIGTERM)
        wait_refused(srv.port)
    finally:
        gate.touch()
        asker.join()
    status, _, body = answer["got"]
    assert (status, body) == (200, b"2000")
    assert srv.stop() == 0
    assert b"still inside the application" not in srv.output, srv.output


# A WSGI mount beside an ASGI mount, views on the loop: the WSGI mount's
# holds are the loop's own, whichever mount is listed first and whatever
# their connection's slot served before.
LOOP_VIEWS = {"one worker": ["--workers", "1"], "no blocking threads": ["--blocking-threads", "0"]}
BESIDE_ASGI = {"wsgi first": ["--mount", "/w=hold_app:app", "--mount", "/a=asgi_lifespan:app"],
               "asgi first": ["--mount", "/a=asgi_lifespan:app", "--mount", "/w=hold_app:app"]}


def beside_asgi(qvserve, start, order="wsgi first"):
    return qvserve([*LOOP_VIEWS[start], "--realtime", "--app-dir", str(FIXTURES), "--health-path", "/health",
                    *BESIDE_ASGI[order]])


@pytest.mark.parametrize("order", list(BESIDE_ASGI))
@pytest.mark.parametrize("start", list(LOOP_VIEWS))
def test_wsgi_event_streams_beside_an_asgi_mount_are_framed_as_their_head_says(qvserve, start, order):
    srv = beside_asgi(qvserve, start, order)
    port = srv.port
    # One hold on a fresh connection; one on a connection that an ASGI
    # answer has just used.
    fresh = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    fresh.request("GET", "/w/stream?channel=burst")
    held = [fresh.getresponse()]
    used = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    used.request("GET", "/a/x")
    answer = used.getresponse()
    assert answer.status == 200 and answer.read().startswith(b"GET /a /a/x ")
    used.request("GET", "/w/stream?channel=burst")
    held.append(used.getresponse())
    for r in held:
        assert r.status == 200 and r.getheader("content-type") == "text/event-stream"
        assert r.getheader("transfer-encoding") is None, "the body goes out unframed"
        assert r.getheader("connection") == "keep-alive"
    wait_health(port, 2, 0)
    # A burst over 64 KiB, read whole by clients that keep up.
    text = "b" * 1000
    status, _, ids = request(port, "GET", f"/w/publish?channel=burst&n=200&text={text}")
    assert status == 200 and len(json.loads(ids)) == 200
    want = b": open\n\n" + b"".join(f"data: {text} {i}\n\n".encode() for i in range(200))
    for r in held:
        assert r.read(len(want)) == want
    assert b"outbox refused" not in srv.output
    wait_health(port, 2, 0)
    for r, c in zip(held, (fresh, used)):
        r.close()
        c.close()
    wait_health(port, 0, 0)


@pytest.mark.parametrize("start", list(LOOP_VIEWS))
def test_a_wsgi_websocket_hold_beside_an_asgi_mount_hears_its_client(qvserve, start):
    srv = beside_asgi(qvserve, start)
    port = srv.port

    async def scenario():
        async with websockets.connect(ws_url(port, "/w/ws?channel=room")) as a, \
                websockets.connect(ws_url(port, "/w/ws?channel=room")) as b:
            await asyncio.to_thread(wait_health, port, 0, 2)
            # The message view publishes it back to the hold's channel.
            await a.send("echo:back")
            assert await asyncio.wait_for(a.recv(), 30) == "back"
            assert await asyncio.wait_for(b.recv(), 30) == "back"

    asyncio.run(scenario())
    got = json.loads(request(port, "GET", "/w/messages")[2])
    assert [(m[0], m[1], m[3], m[5]) for m in got] == [("/w", "room", "1", "echo:back")]


# Where a WSGI view's hold is answered: on the loop, on a blocking thread,
# in one of two workers, on a blocking thread beside an ASGI mount.
HOLD_TOPOLOGIES = {"plain loop": ("", ["--blocking-threads", "0", "hold_app:app"]),
                   "blocking threads": ("", ["--blocking-threads", "2", "hold_app:app"]),
                   "two workers": ("", ["--workers", "2", "hold_app:app"]),
                   "beside an asgi mount": ("/w", ["--blocking-threads", "2", *BESIDE_ASGI["wsgi first"]])}


def next_response(s, buf, head=False):
    """One response off a keep-alive socket, after the bytes `buf` already
    read: (status, headers, body, what was read past it). The answer to a
    HEAD (`head`) and a head without a length have no body."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        assert chunk, f"the connection ended after {buf!r}"
        buf += chunk
    top, buf = buf.split(b"\r\n\r\n", 1)
    lines = top.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    n = 0 if head else int(headers.get("content-length", "0"))
    while len(buf) < n:
        chunk = s.recv(65536)
        assert chunk, f"the connection ended inside a body: {buf!r}"
        buf += chunk
    return int(lines[0].split()[1]), headers, buf[:n], buf[n:]


@pytest.mark.parametrize("topology", list(HOLD_TOPOLOGIES))
def test_a_head_to_a_stream_hold_gets_the_head_and_the_connection_serves_on(qvserve, topology):
    prefix, args = HOLD_TOPOLOGIES[topology]
    srv = qvserve(["--realtime", "--app-dir", str(FIXTURES), "--health-path", "/health", *args])
    port = srv.port
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"HEAD {prefix}/stream?channel=heads HTTP/1.1\r\nhost: x\r\n\r\n".encode())
        status, headers, _, rest = next_response(s, b"", head=True)
        assert status == 200 and rest == b"", rest
        assert headers["content-type"] == "text/event-stream" and headers["x-app"] == "kept"
        assert headers["connection"] == "keep-alive" and "content-length" not in headers
        status, _, ids = request(port, "GET", f"{prefix}/publish?channel=heads&text=missed")
        assert status == 200, ids
        (missed,) = json.loads(ids)

        # The next request on the connection is answered, by a worker that
        # holds nothing: no event came between the two answers.
        s.sendall(b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n")
        status, _, body, rest = next_response(s, rest)
        assert (status, rest) == (200, b""), (body, rest)
        assert json.loads(body)["subscribers"] == 0

        # Held for real now, after the event it never had: only the next
        # event follows the stream's opening.
        s.sendall(f"GET {prefix}/stream?channel=heads HTTP/1.1\r\nhost: x\r\n"
                  f"last-event-id: {missed}\r\n\r\n".encode())
        status, headers, _, rest = next_response(s, rest)
        assert status == 200 and headers["content-type"] == "text/event-stream"
        assert request(port, "GET", f"{prefix}/publish?channel=heads&text=next")[0] == 200
        want = b": open\n\n" + b"data: next 0\n\n"
        while len(rest) < len(want):
            chunk = s.recv(65536)
            assert chunk, rest
            rest += chunk
        assert rest == want


# why: (request line, what differs from a good handshake, or {} for no
# handshake at all; the answer's sec-websocket-version). /w is a WSGI
# mount's hold, /a an ASGI mount served by its executor.
REFUSALS_426 = {
    "wsgi hold, not a handshake": ("GET /w/ws?channel=room", {}, None),
    "wsgi hold, a head": ("HEAD /w/ws?channel=room", {}, None),
    "wsgi hold, version 8": ("GET /w/ws?channel=room", {"sec-websocket-version": "8"}, "13"),
    "asgi executor, version 8": ("GET /a/ws", {"sec-websocket-version": "8"}, "13"),
}


@pytest.mark.parametrize("why", list(REFUSALS_426))
def test_each_426_names_websocket_and_keeps_its_connection(qvserve, why):
    line, override, version = REFUSALS_426[why]
    srv = beside_asgi(qvserve, "no blocking threads")
    handshake = {"upgrade": "websocket", "connection": "Upgrade",
                 "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==", "sec-websocket-version": "13"}
    headers = {**handshake, **override} if override else {}
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        s.sendall((f"{line} HTTP/1.1\r\nhost: x\r\n"
                   + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n").encode())
        status, got, _, rest = next_response(s, b"", head=line.startswith("HEAD"))
        assert status == 426 and rest == b"", rest
        assert got.get("upgrade") == "websocket", got
        assert got["connection"] == "keep-alive", got
        assert got.get("sec-websocket-version") == version, got
        # The connection serves on.
        s.sendall(b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n")
        assert next_response(s, b"")[0] == 200
