"""ASGI WebSockets on the executor side of the bridge module, driven through
a recording port and real submit and ack channels."""
import asyncio
import struct

import pytest

from qvbridge_harness import new_bridge
# `lanes` is the executor tests' fixture: each test's lanes, closed after it.
from test_bridge_executor import lanes  # noqa: F401


HEADERS = [(b"host", b"h"), (b"sec-websocket-protocol", b"chat, , superchat"),
           (b"sec-websocket-protocol", b"ignored")]


def spawn_ws(lane, slot, path="/ws", headers=HEADERS, host="127.0.0.1"):
    lane.ns["spawn_ws"](slot, path, b"a=1", "HTTP/1.1", headers, host, 5000)


def ws_message(slot, opcode, payload):
    return b"\x02" + struct.pack("<q", slot) + bytes([opcode]) + payload


def disconnect(slot):
    return b"\x01" + struct.pack("<q", slot)


def close_frame(slot, code, reason=b""):
    return ws_message(slot, 8, struct.pack(">H", code) + reason)


def ws_events(lane, slot=None):
    return [e for e in lane.port.events if e[0].startswith("ws_") and (slot is None or e[1] == slot)]


async def echo(scope, receive, send):
    assert (await receive())["type"] == "websocket.connect"
    await send({"type": "websocket.accept"})
    while True:
        msg = await receive()
        if msg["type"] == "websocket.disconnect":
            return
        if msg.get("text") == "close":
            await send({"type": "websocket.close", "code": 4001, "reason": "bye"})
            return
        await send({"type": "websocket.send", "text": msg.get("text"), "bytes": msg.get("bytes")})


# --- pure helpers ------------------------------------------------------------------------

@pytest.mark.parametrize("n,frame,cost", [
    (0, 2, 10), (125, 127, 135), (126, 130, 136), (65535, 65539, 65536), (65536, 65546, 65536),
    (65526, 65530, 65536), (65525, 65529, 65535)])
def test_outbound_frame_bytes_and_inbound_cost(n, frame, cost):
    ns = new_bridge()
    assert ns["_ws_frame_bytes"](n) == frame
    assert ns["_ws_in_cost"](n) == cost


@pytest.mark.parametrize("headers,expected", [
    ([], []),
    ([(b"sec-websocket-protocol", b"chat, , superchat")], ["chat", "superchat"]),
    ([(b"sec-websocket-protocol", b" a ,b,"), (b"sec-websocket-protocol", b"c")], ["a", "b"]),
    ([(b"Sec-WebSocket-Protocol", b"x")], []),  # names arrive lowercase; others are not it
])
def test_subprotocols(headers, expected):
    assert new_bridge()["_ws_subprotocols"](headers) == expected


# --- handshake ---------------------------------------------------------------------------------

def test_scope_and_accept_with_subprotocol_and_headers(lanes):
    seen = {}

    async def app(scope, receive, send):
        seen.update(scope)
        seen["first"] = await receive()
        await send({"type": "websocket.accept", "subprotocol": "chat",
                    "headers": [(b"x-extra", b"1"), (b"Connection", b"close"),
                                ("x-text", "caf\u00e9"), (b"sec-websocket-accept", b"forged")]})
        await receive()

    lane = lanes(app)
    lane.ns["_lifespan_state"]["k"] = "v"
    lane.ns["set_scope_base"]("example", "8080", "/api")
    spawn_ws(lane, 3, path="/api/ws")
    lane.run_until(lambda: ws_events(lane))
    assert ws_events(lane) == [("ws_accept", 3, "chat", [(b"x-extra", b"1"), (b"x-text", b"caf\xe9")])]
    assert seen["type"] == "websocket" and seen["scheme"] == "ws"
    assert seen["path"] == "/api/ws" and seen["raw_path"] == b"/api/ws" and seen["root_path"] == "/api"
    assert seen["query_string"] == b"a=1" and seen["http_version"] == "1.1"
    assert seen["subprotocols"] == ["chat", "superchat"] and seen["headers"] == HEADERS
    assert seen["client"] == ("127.0.0.1", 5000) and seen["server"] == ("example", 8080)
    assert seen["state"]["k"] == "v" and seen["state"] is not lane.ns["_lifespan_state"]
    assert "qv" in seen["state"]
    assert seen["first"] == {"type": "websocket.connect"}
    assert lane.ns["_exec_credits"][3] == 65536


def app_from(body):
    src = "async def app(scope, receive, send):" + chr(10) + "".join(
        "    " + line + chr(10) for line in body)
    env = {"asyncio": asyncio}
    exec(src, env)
    return env["app"]


@pytest.mark.parametrize("body,events,note", [
    # Close before accept refuses the handshake.
    (["await receive()", "await send({'type': 'websocket.close'})"], [("ws_reject", 1)], None),
    # Returning or raising without an answer must not leave the 101 held.
    (["await receive()"], [("ws_reject", 1)], None),
    (["raise ValueError('early')"], [("ws_reject", 1)], "ValueError: early"),
    # An open socket is closed for an application that returns or raises.
    (["await send({'type': 'websocket.accept'})"],
     [("ws_accept", 1, None, []), ("ws_close", 1, 1000, b"")], None),
    (["await send({'type': 'websocket.accept'})", "raise KeyError('late')"],
     [("ws_accept", 1, None, []), ("ws_close", 1, 1000, b"")], "KeyError: 'late'"),
    # Close with a code and reason; without a code it is 1000.
    (["await send({'type': 'websocket.accept'})",
      "await send({'type': 'websocket.close', 'code': 4001, 'reason': 'bye'})"],
     [("ws_accept", 1, None, []), ("ws_close", 1, 4001, b"bye")], None),
    (["await send({'type': 'websocket.accept'})", "await send({'type': 'websocket.close'})"],
     [("ws_accept", 1, None, []), ("ws_close", 1, 1000, b"")], None),
    # Sends: neither bytes nor text is empty text; both is bytes.
    (["await send({'type': 'websocket.accept'})", "await send({'type': 'websocket.send'})",
      "await send({'type': 'websocket.send', 'bytes': b'b', 'text': 't'})",
      "await send({'type': 'websocket.send', 'text': '\u00e9'})"],
     [("ws_accept", 1, None, []), ("ws_send", 1, 1, b""), ("ws_send", 1, 2, b"b"),
      ("ws_send", 1, 1, "\u00e9".encode()), ("ws_close", 1, 1000, b"")], None),
    # Unknown message types are ignored.
    (["await send({'type': 'websocket.http.response.start'})", "await send({})"],
     [("ws_reject", 1)], None),
])
def test_handshake_and_close_outcomes(lanes, body, events, note):
    lane = lanes(app_from(body))
    spawn_ws(lane, 1)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert ws_events(lane) == events
    assert lane.port.of("stream_note") == ([("stream_note", 1, note)] if note else [])
    assert lane.port.of("err") == [] and lane.port.of("done") == []
    # The owner's clean-up leaves nothing of the slot behind.
    for table in ("_exec_credits", "_exec_credit_evts", "_exec_ws_inbox", "_exec_ws_accepted",
                  "_exec_slot_task", "_exec_inflight"):
        assert 1 not in lane.ns[table], table


@pytest.mark.parametrize("body,text", [
    (["await receive()", "await send({'type': 'websocket.send', 'text': 'x'})"],
     "websocket.send before websocket.accept"),
    (["await send({'type': 'websocket.accept'})", "await send({'type': 'websocket.close'})",
      "await send({'type': 'websocket.send', 'text': 'x'})"],
     "websocket.send before websocket.accept"),
    (["await send({'type': 'websocket.close'})", "await send({'type': 'websocket.accept'})"],
     "websocket.accept after the handshake was already answered"),
])
def test_sends_out_of_order_raise_into_the_application(lanes, body, text):
    caught = []
    lines = ["try:"] + ["    " + line for line in body] + [
        "except RuntimeError as e:", "    caught.append(str(e))", "    raise"]
    app = app_from(lines)
    app.__globals__["caught"] = caught
    lane = lanes(app)
    spawn_ws(lane, 1)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert caught == [text]
    assert lane.port.of("stream_note") == [("stream_note", 1, "RuntimeError: " + text)]
    assert [e for e in ws_events(lane) if e[0] == "ws_send"] == []


@pytest.mark.parametrize("message,exc", [
    ({"type": "websocket.close", "code": 999}, ValueError),
    ({"type": "websocket.close", "code": 5000}, ValueError),
    ({"type": "websocket.close", "reason": b"bytes"}, TypeError),
    ({"type": "websocket.send", "text": b"bytes"}, TypeError),
    ({"type": "websocket.send", "bytes": 5}, TypeError),
])
def test_malformed_messages_raise_clearly(lanes, message, exc):
    caught = []

    async def app(scope, receive, send):
        await send({"type": "websocket.accept"})
        try:
            await send(message)
        except Exception as e:
            caught.append(type(e))

    lane = lanes(app)
    spawn_ws(lane, 1)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert caught == [exc]
    assert [e[0] for e in ws_events(lane)] == ["ws_accept", "ws_close"]


def test_long_close_reason_is_cut_at_a_character_boundary(lanes):
    async def app(scope, receive, send):
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.close", "code": 1001, "reason": "a" + "\u00e9" * 100})

    lane = lanes(app)
    spawn_ws(lane, 1)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    (close,) = lane.port.of("ws_close")
    assert close[2] == 1001 and close[3] == ("a" + "\u00e9" * 61).encode()
    assert len(close[3]) == 123


# --- messages both ways ------------------------------------------------------------------------

def test_echo_text_and_binary_with_running_acks(lanes):
    lane = lanes(echo)
    spawn_ws(lane, 2)
    lane.run_until(lambda: ws_events(lane))
    lane.send(ws_message(2, 1, "h\u00e9".encode()))
    lane.send(ws_message(2, 2, b"\x00\xff" * 10))
    lane.send(ws_message(2, 1, b""))
    lane.run_until(lambda: len(lane.port.of("ws_send")) == 3)
    assert lane.port.of("ws_send") == [("ws_send", 2, 1, "h\u00e9".encode()),
                                       ("ws_send", 2, 2, b"\x00\xff" * 10), ("ws_send", 2, 1, b"")]
    # Costs 13, 30, 10, acknowledged as a running total.
    assert [e[2] for e in lane.port.of("ws_ack")] == [13, 43, 53]
    # Each send is charged its encoded frame: 5 + 22 + 2 bytes in flight.
    assert lane.ns["_exec_inflight"][2] == 29 and lane.ns["_exec_credits"][2] == 65536 - 29
    lane.ack_bytes(2, 29)
    lane.spin()
    assert lane.ns["_exec_credits"][2] == 65536 and lane.ns["_exec_global_credit"][0] == 131072
    lane.send(ws_message(2, 1, b"close"))
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert ws_events(lane)[-1] == ("ws_close", 2, 4001, b"bye")


def test_messages_for_a_slot_without_a_socket_are_dropped(lanes):
    lane = lanes(echo)
    lane.send(ws_message(9, 1, b"nobody"))
    lane.send(close_frame(9, 1000))
    lane.spin()
    assert lane.port.events == []


def test_send_waits_for_window_credit(lanes):
    sent = []

    async def app(scope, receive, send):
        await send({"type": "websocket.accept"})
        for i in range(3):
            await send({"type": "websocket.send", "bytes": b"x" * 30000})
            sent.append(i)

    lane = lanes(app)
    spawn_ws(lane, 4)
    lane.run_until(lambda: len(sent) == 2)
    lane.spin(50)
    assert sent == [0, 1] and lane.ns["_exec_credits"][4] == 65536 - 2 * 30004
    lane.ack_bytes(4, 30004)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert sent == [0, 1, 2]


def test_large_message_leaves_as_fragments_paced_by_acks(lanes):
    payload = bytes(range(256)) * 4096  # 1 MiB

    async def app(scope, receive, send):
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.send", "bytes": payload})
        await send({"type": "websocket.send", "text": "after"})

    lane = lanes(app)
    spawn_ws(lane, 5)

    def progress():
        # Acknowledge like a loop that drains everything at once.
        charged = lane.ns["_exec_inflight"].get(5, 0)
        if charged:
            lane.ack_bytes(5, charged)
        return not lane.ns["_exec_tasks"]
    lane.run_until(progress)
    sends = lane.port.of("ws_send")
    frags, last = sends[:-1], sends[-1]
    assert last == ("ws_send", 5, 1, b"after")
    assert len(frags) == 32
    assert [e[2] for e in frags] == [2] + [0] * 31
    assert [e[4] for e in frags] == [False] * 31 + [True]
    assert all(len(e[3]) == 32768 for e in frags)
    assert b"".join(e[3] for e in frags) == payload


def test_largest_single_frame_and_first_fragmented_size(lanes):
    async def app(scope, receive, send):
        await send({"type": "websocket.accept"})
        limit = scope["state"]["limit"]
        await send({"type": "websocket.send", "bytes": b"a" * limit})
        await send({"type": "websocket.send", "bytes": b"b" * (limit + 1)})

    lane = lanes(app)
    limit = lane.ns["_WS_SINGLE_FRAME_MAX"]
    lane.ns["_lifespan_state"]["limit"] = limit
    spawn_ws(lane, 1)
    lane.run_until(lambda: (lane.ack_bytes(1, lane.ns["_exec_inflight"].get(1, 0))
                            if lane.ns["_exec_inflight"].get(1) else None) or not lane.ns["_exec_tasks"])
    sends = lane.port.of("ws_send")
    assert sends[0] == ("ws_send", 1, 2, b"a" * limit)
    assert [(len(e[3]), e[2], e[4]) for e in sends[1:]] == [
        (32768, 2, False), (limit + 1 - 32768, 0, True)]


def test_fragments_of_concurrent_senders_never_interleave(lanes):
    async def app(scope, receive, send):
        await send({"type": "websocket.accept"})
        await asyncio.gather(send({"type": "websocket.send", "bytes": b"A" * 100000}),
                             send({"type": "websocket.send", "bytes": b"B" * 100000}),
                             send({"type": "websocket.send", "text": "small"}))

    lane = lanes(app)
    spawn_ws(lane, 1)
    lane.run_until(lambda: (lane.ack_bytes(1, lane.ns["_exec_inflight"].get(1, 0))
                            if lane.ns["_exec_inflight"].get(1) else None) or not lane.ns["_exec_tasks"])
    sends = lane.port.of("ws_send")
    # Each fragmented message runs from its first piece to its fin piece.
    open_message = None
    for e in sends:
        fin = e[4] if len(e) > 4 else True
        if open_message is None:
            assert e[2] in (1, 2)
            if not fin:
                open_message = e[3][:1]
        else:
            assert e[2] == 0 and e[3][:1] == open_message
            if fin:
                open_message = None
    assert open_message is None
    assert sorted(b"".join(e[3] for e in sends if e[3][:1] == c) for c in (b"A", b"B")) == [
        b"A" * 100000, b"B" * 100000]


def test_inbound_pieces_join_into_one_message(lanes):
    got = []

    async def app(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        while True:
            msg = await receive()
            got.append(msg)
            if msg["type"] == "websocket.disconnect":
                return

    lane = lanes(app)
    spawn_ws(lane, 6)
    lane.run_until(lambda: ws_events(lane))
    text = "\u00e9" * 50000  # 100000 bytes, a character cut across pieces
    data = text.encode()
    lane.send(ws_message(6, 0x81, data[:65535]))
    lane.send(ws_message(6, 0x80, data[65535:90001]))
    lane.send(ws_message(6, 0x00, data[90001:]))
    lane.send(ws_message(6, 2, b"next"))
    lane.send(ws_message(6, 0x00, b"stray continuation"))
    lane.send(close_frame(6, 1001))
    lane.run_until(lambda: len(got) == 3)
    assert got == [{"type": "websocket.receive", "text": text},
                   {"type": "websocket.receive", "bytes": b"next"},
                   {"type": "websocket.disconnect", "code": 1001}]
    # Every piece's cost comes back, the stray one's included.
    costs = [65536, 24476, 10009, 14, 28]
    assert lane.port.of("ws_ack")[-1][2] == sum(costs)


def test_pieces_wait_for_acks_while_a_whole_message_is_unread(lanes):
    release = asyncio.Event()
    got = []

    async def app(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        await release.wait()
        while len(got) < 2:
            got.append(await receive())

    lane = lanes(app)
    spawn_ws(lane, 7)
    lane.run_until(lambda: ws_events(lane))
    lane.send(ws_message(7, 1, b"first"))
    lane.send(ws_message(7, 0x82, b"p" * 1000))
    lane.send(ws_message(7, 0x80, b"q" * 1000))
    lane.spin(50)
    # "first" waits unread: the pieces behind it are not acknowledged, so
    # the loop's inbound window stays charged and reading pauses.
    assert lane.port.of("ws_ack") == []
    lane.loop.call_soon(release.set)
    lane.run_until(lambda: len(got) == 1)
    lane.spin(20)
    assert [e[2] for e in lane.port.of("ws_ack")] == [15, 15 + 2020]
    lane.send(ws_message(7, 0x00, b"r"))
    lane.run_until(lambda: len(got) == 2)
    assert got[1] == {"type": "websocket.receive", "bytes": b"p" * 1000 + b"q" * 1000 + b"r"}
    assert lane.port.of("ws_ack")[-1][2] == 15 + 2020 + 11


# --- disconnects --------------------------------------------------------------------------------

@pytest.mark.parametrize("datagrams,code", [
    ([disconnect(1)], 1006),  # vanished without a close frame
    ([close_frame(1, 4000), disconnect(1)], 4000),
    ([ws_message(1, 8, b""), disconnect(1)], 1005),  # a close frame without a code
])
def test_disconnect_reaches_receive_with_the_clients_code(lanes, datagrams, code):
    log = []

    async def app(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        try:
            while True:
                msg = await receive()
                log.append(msg)
                if msg["type"] == "websocket.disconnect":
                    break
        finally:
            # Clean-up after the disconnect runs: the task is not cancelled,
            # and a send to the gone client raises an OSError.
            await asyncio.sleep(0.01)
            with pytest.raises(OSError):
                await send({"type": "websocket.send", "text": "refused"})
            log.append("cleaned")

    lane = lanes(app)
    spawn_ws(lane, 1)
    lane.run_until(lambda: ws_events(lane))
    lane.send(ws_message(1, 1, b"before"))
    for d in datagrams:
        lane.send(d)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert log == [{"type": "websocket.receive", "text": "before"},
                   {"type": "websocket.disconnect", "code": code}, "cleaned"]
    # Nothing goes out for a gone socket: no close, no send, and the message
    # read after the disconnect is not acknowledged.
    assert [e[0] for e in ws_events(lane)] == ["ws_accept"] or (
        code != 1006 and [e[0] for e in ws_events(lane)] == ["ws_accept", "ws_ack"])
    assert lane.port.of("stream_note") == []


def test_disconnect_wakes_a_sender_waiting_for_credit(lanes):
    log = []

    async def app(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.send", "bytes": b"x" * 65000})
        try:
            await send({"type": "websocket.send", "bytes": b"y" * 65000})  # waits: no credit
        except OSError as exc:
            log.append(type(exc).__name__)
        log.append(await receive())

    lane = lanes(app)
    spawn_ws(lane, 1)
    lane.run_until(lambda: lane.port.of("ws_send"))
    lane.spin(20)
    lane.send(disconnect(1))
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert log == ["ClientDisconnected", {"type": "websocket.disconnect", "code": 1006}]
    assert len(lane.port.of("ws_send")) == 1
    assert lane.ns["_exec_global_credit"][0] == 131072


def test_a_task_that_never_reads_is_cancelled_after_the_grace(lanes):
    ticks = []

    async def app(scope, receive, send):
        await send({"type": "websocket.accept"})
        while True:
            ticks.append(1)
            await asyncio.sleep(0.01)

    lane = lanes(app)
    lane.ns["_WS_DISCONNECT_GRACE"] = 0.2
    spawn_ws(lane, 1)
    lane.run_until(lambda: len(ticks) >= 2)
    lane.send(disconnect(1))
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert lane.port.of("stream_note") == []
    assert [e[0] for e in ws_events(lane)] == ["ws_accept"]


@pytest.mark.parametrize("ending", [[disconnect(1)], [close_frame(1, 1001)]])
@pytest.mark.parametrize("pause", [False, True])
def test_a_sender_that_never_reads_ends_when_its_client_goes(lanes, ending, pause):
    # With or without an await between its sends, the task ends at the
    # first send after the client left, long before any grace.
    caught = []

    async def app(scope, receive, send):
        await send({"type": "websocket.accept"})
        try:
            while True:
                await send({"type": "websocket.send", "text": "tick"})
                if pause:
                    await asyncio.sleep(0.001)
        except OSError as exc:
            caught.append(exc)

    lane = lanes(app)
    spawn_ws(lane, 1)
    lane.run_until(lambda: len(lane.port.of("ws_send")) >= 3)
    for d in ending:
        lane.send(d)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert len(caught) == 1 and type(caught[0]).__name__ == "ClientDisconnected"
    assert lane.port.of("stream_note") == []


@pytest.mark.parametrize("disconnect_arrives", [True, False])
def test_a_stale_sender_cannot_reach_the_next_socket_of_its_slot(lanes, disconnect_arrives):
    kept = {}

    async def first(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        kept["send"] = send
        # The application hands its send to a background task.
        kept["bg"] = asyncio.ensure_future(background())
        await kept["go"].wait()

    async def background():
        await kept["go"].wait()
        await kept["send"]({"type": "websocket.send", "text": "stale"})
        await kept["send"]({"type": "websocket.close", "code": 4444})

    async def second(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        await receive()

    apps = iter([first, second])

    async def app(scope, receive, send):
        await next(apps)(scope, receive, send)

    lane = lanes(app)
    kept["go"] = asyncio.Event()
    spawn_ws(lane, 5)
    lane.run_until(lambda: "bg" in kept)
    if disconnect_arrives:
        lane.send(disconnect(5))
        lane.spin()
    # The slot now belongs to another client, whether or not the first
    # one's disconnect made it through the channel.
    spawn_ws(lane, 5)
    lane.run_until(lambda: len(lane.port.of("ws_accept")) == 2)
    lane.loop.call_soon(kept["go"].set)
    lane.run_until(lambda: kept["bg"].done() and len(lane.ns["_exec_tasks"]) == 1)
    assert isinstance(kept["bg"].exception(), OSError)
    assert lane.port.of("ws_send") == [] and lane.port.of("ws_close") == []
    assert lane.ns["_exec_ws_accepted"].get(5) is True
    assert lane.ns["_exec_credits"][5] == 65536
    lane.send(disconnect(5))
    lane.run_until(lambda: not lane.ns["_exec_tasks"])


# --- frameworks ----------------------------------------------------------------------------------

def framework_apps():
    from starlette.applications import Starlette
    from starlette.routing import WebSocketRoute
    from starlette.websockets import WebSocketDisconnect
    log = []

    async def endpoint(ws):
        await ws.accept(subprotocol="chat")
        try:
            while True:
                text = await ws.receive_text()
                await ws.send_text("echo:" + text)
        except WebSocketDisconnect as exc:
            log.append(("starlette", exc.code))

    star = Starlette(routes=[WebSocketRoute("/ws", endpoint)])
    apps = [("starlette", star, log)]
    try:
        from fastapi import FastAPI, WebSocket
    except ImportError:
        return apps
    fast = FastAPI()
    flog = []

    @fast.websocket("/ws")
    async def fast_endpoint(ws: WebSocket):
        await ws.accept(subprotocol="chat")
        try:
            while True:
                await ws.send_text("echo:" + await ws.receive_text())
        except WebSocketDisconnect as exc:
            flog.append(("fastapi", exc.code))

    apps.append(("fastapi", fast, flog))
    return apps


@pytest.mark.parametrize("index", [0, 1])
@pytest.mark.parametrize("ending,code", [([close_frame(1, 1001), disconnect(1)], 1001),
                                         ([disconnect(1)], 1006)])
def test_framework_clean_up_runs_on_disconnect(lanes, index, ending, code):
    pytest.importorskip("starlette")
    apps = framework_apps()
    if index >= len(apps):
        pytest.skip("fastapi is not installed")
    name, app, log = apps[index]
    lane = lanes(app)
    spawn_ws(lane, 1)
    lane.run_until(lambda: ws_events(lane))
    assert ws_events(lane)[0][:3] == ("ws_accept", 1, "chat")
    lane.send(ws_message(1, 1, b"hi"))
    lane.run_until(lambda: lane.port.of("ws_send"))
    assert lane.port.of("ws_send") == [("ws_send", 1, 1, b"echo:hi")]
    for d in ending:
        lane.send(d)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert log == [(name, code)]
    assert lane.port.of("stream_note") == []


def test_inbox_queue_wakes_getters_in_order_and_hands_a_cancelled_wakeup_on(lanes):
    lane = lanes(echo)
    queue = lane.ns["_MessageQueue"]()

    async def scenario():
        first = asyncio.ensure_future(queue.get())
        second = asyncio.ensure_future(queue.get())
        third = asyncio.ensure_future(queue.get())
        await asyncio.sleep(0)
        queue.put_nowait("a")
        # Woken for "a" but cancelled before it ran: the wake-up passes on.
        first.cancel()
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        assert first.cancelled()
        assert second.done() and second.result() == "a"
        assert not third.done()
        queue.put_nowait("b")
        queue.put_nowait("c")
        assert await third == "b"
        assert queue.empty() is False
        assert await queue.get() == "c"
        assert queue.empty()

    lane.loop.run_until_complete(scenario())


@pytest.mark.parametrize("second_body,events", [
    (["await receive()"], [("ws_reject", 5)]),
    (["await receive()", "await send({'type': 'websocket.send', 'text': 'early'})"], [("ws_reject", 5)]),
])
def test_a_new_socket_does_not_inherit_the_lingering_ones_accept(lanes, second_body, events):
    async def first(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        await asyncio.sleep(3600)  # never reads: lingers after its client went

    apps = iter([first, app_from(second_body)])

    async def app(scope, receive, send):
        await next(apps)(scope, receive, send)

    lane = lanes(app)
    spawn_ws(lane, 5)
    lane.run_until(lambda: lane.port.of("ws_accept"))
    lane.send(disconnect(5))
    lane.spin()
    spawn_ws(lane, 5)
    lane.run_until(lambda: len(lane.ns["_exec_tasks"]) == 1)
    assert ws_events(lane)[1:] == events
    notes = lane.port.of("stream_note")
    assert notes == [] if len(second_body) == 1 else (
        notes == [("stream_note", 5, "RuntimeError: websocket.send before websocket.accept")])
