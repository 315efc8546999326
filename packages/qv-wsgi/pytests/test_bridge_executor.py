"""The executor side of the bridge module, driven through a recording port
and real datagram channels, the way an executor thread drives it."""
import asyncio
import socket
import struct
import time

import pytest

from qvbridge_harness import new_bridge


class RecordingPort:
    """Stands in for the native port: records every event and flush."""

    def __init__(self):
        self.events = []
        self.flushes = 0

    def dispatch(self, ev):
        self.events.append(ev)
        return ev[0] == "job" and ev[1] < 0

    def flush(self):
        self.flushes += 1
        self.events.append(("flush",))

    def kinds(self, slot=None):
        return [e[0] for e in self.events if e[0] != "flush" and (slot is None or e[1] == slot)]

    def of(self, kind, slot=None):
        return [e for e in self.events if e[0] == kind and (slot is None or e[1] == slot)]


class Lane:
    """One namespace with its submit and ack channels and a recording port."""

    def __init__(self, app, lifespan=False):
        self.ns = new_bridge()
        assert self.ns["set_app"](app, "asgi", lifespan) == "asgi"
        self.port = RecordingPort()
        self.ns["set_port"](self.port)
        self.ns["set_scope_base"]("127.0.0.1", "8000", "")
        self.submit = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.ack = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        for s in (self.submit[1], self.ack[1]):
            s.setblocking(False)
        self.ns["asgi_executor_init"](self.submit[1].fileno(), self.ack[1].fileno())
        self.loop = self.ns["_loop"]

    def spawn(self, slot, body=b"", method="GET", path="/", query=b"", headers=None):
        self.ns["spawn"](slot, method, path, query, "HTTP/1.1", headers or [], body, "127.0.0.1", 5000)

    def send(self, data):
        self.submit[0].send(data)

    def ack_bytes(self, slot, n):
        self.ack[0].send(struct.pack("<II", slot, n))

    def spin(self, rounds=20):
        async def idle():
            for _ in range(rounds):
                await asyncio.sleep(0)
        self.loop.run_until_complete(idle())

    def run_until(self, predicate, timeout=5.0):
        async def wait():
            deadline = self.loop.time() + timeout
            while not predicate():
                if self.loop.time() > deadline:
                    raise AssertionError("condition not reached; events: %r" % [e[:2] for e in self.port.events[-10:]])
                await asyncio.sleep(0.001)
        self.loop.run_until_complete(wait())

    def close(self):
        self.ns["lifespan_shutdown"]()
        for pair in (self.submit, self.ack):
            for s in pair:
                s.close()


@pytest.fixture
def lanes():
    made = []

    def make(app, **kw):
        lane = Lane(app, **kw)
        made.append(lane)
        return lane
    yield make
    for lane in made:
        lane.close()


def job(slot):
    return struct.pack("<q", slot)


async def hello(scope, receive, send):
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"), (b"x-raw", b"caf\xc3\xa9 \xe9")]})
    await send({"type": "http.response.body", "body": b"hello " + scope["path"].encode()})


# --- the submit reader -----------------------------------------------------------------

@pytest.mark.parametrize("datagram,jobs,stops", [
    (job(7), [7], False),
    (b"\xff" * 8, [-1], True),
    (b"\x04" + struct.pack("<q", 3), [3], False),
    (b"\x04" + struct.pack("<qq", 3, 9), [3, 9], False),
    (b"\x04" + b"\x00" * 11, [-1], True),
    (b"", [-1], True),
    (b"\x09" * 20, [-1], True),
])
def test_submit_datagrams_become_jobs(lanes, datagram, jobs, stops):
    lane = lanes(hello)
    lane.send(datagram)
    if stops:
        # The stop job ends run_forever once nothing is in flight.
        guard = lane.loop.call_later(2.0, lane.loop.stop)
        t0 = lane.loop.time()
        lane.ns["run_forever"]()
        guard.cancel()
        assert lane.loop.time() - t0 < 1.5
    else:
        lane.spin()
    assert [e[1] for e in lane.port.of("job")] == jobs


def test_tagged_datagrams_reach_their_handlers(lanes):
    lane = lanes(hello)
    seen = []
    lane.ns["_exec_on_ws_message"] = lambda slot, op, payload: seen.append(("ws", slot, op, payload))
    lane.ns["_qv_dispatch"] = lambda eid, chan, payload: seen.append(("bus", eid, chan, payload))
    lane.send(b"\x02" + struct.pack("<q", 4) + b"\x01")
    lane.send(b"\x03" + struct.pack("<q", 42) + struct.pack("<H", 0))
    lane.send(b"\x03" + struct.pack("<q", 43) + struct.pack("<H", 4) + b"news" + b"payload")
    lane.send(b"\x01" + struct.pack("<q", 6))
    lane.spin()
    assert seen == [("ws", 4, 1, b""), ("bus", 42, "", b""), ("bus", 43, "news", b"payload")]
    assert 6 in lane.ns["_exec_disconnected"]
    assert lane.port.of("job") == []


# --- buffered answers -------------------------------------------------------------------

def test_buffered_request_gives_one_done_with_the_app_header_bytes(lanes):
    lane = lanes(hello)
    lane.spawn(3, path="/x")
    lane.run_until(lambda: lane.port.of("done"))
    (ev,) = lane.port.of("done")
    assert ev[:3] == ("done", 3, "200 OK")
    # Header bytes travel as the application gave them.
    assert [tuple(h) for h in ev[3]] == [(b"content-type", b"text/plain"), (b"x-raw", b"caf\xc3\xa9 \xe9")]
    assert ev[4] == b"hello /x"
    # One flush after the iteration that produced the event.
    lane.spin()
    assert lane.port.events.index(ev) < lane.port.events.index(("flush",))
    assert lane.ns["_exec_slot_task"] == {} and lane.ns["_exec_tasks"] == set()


def test_scope_of_a_spawned_request(lanes):
    seen = {}

    async def app(scope, receive, send):
        seen.update(scope)
        seen["first"] = await receive()
        await send({"type": "http.response.start", "status": 599})
        await send({"type": "http.response.body"})
    lane = lanes(app)
    lane.ns["_lifespan_state"]["k"] = "v"
    lane.ns["set_scope_base"]("example", "abc", "/api")
    lane.ns["spawn"](2, "POST", "/api/a b", b"q=1", "HTTP/1.0", [(b"host", b"h")], b"data", "", 0)
    lane.run_until(lambda: lane.port.of("done"))
    assert seen["method"] == "POST" and seen["path"] == "/api/a b" and seen["raw_path"] == b"/api/a b"
    assert seen["query_string"] == b"q=1" and seen["http_version"] == "1.0"
    assert seen["headers"] == [(b"host", b"h")] and seen["client"] is None
    assert seen["server"] == ("example", 0) and seen["root_path"] == "/api"
    assert seen["state"]["k"] == "v" and seen["state"] is not lane.ns["_lifespan_state"]
    assert seen["first"] == {"type": "http.request", "body": b"data", "more_body": False}
    assert lane.port.of("done")[0][2] == "599 "


@pytest.mark.parametrize("app_body,text,traced", [
    ("raise ValueError('boom')", "ValueError: boom", True),
    ("return None", "RuntimeError: ASGI application completed without sending http.response.start", False),
    ("await send({'type': 'http.response.body', 'body': b'x', 'more_body': True})",
     "RuntimeError: ASGI streamed a body chunk before http.response.start", True),
])
def test_failures_before_the_head_are_errs(lanes, app_body, text, traced):
    src = "async def app(scope, receive, send):" + chr(10) + "    " + app_body + chr(10)
    env = {}
    exec(src, env)
    lane = lanes(env["app"])
    lane.spawn(1)
    lane.run_until(lambda: lane.port.of("err"))
    [err] = lane.port.of("err")
    assert err[:3] == ("err", 1, text)
    assert lane.port.kinds(1) == ["err"]
    # The traceback starts at the application's frame; an error the module
    # raised after the application returned has none.
    if traced:
        assert err[3].startswith("Traceback (most recent call last):" + chr(10) + '  File "<string>", line 2, in app')
        assert err[3].endswith(text + chr(10))
    else:
        assert err[3] == ""


CAP = 16 * 1024 * 1024


@pytest.mark.parametrize("size,ok", [(CAP, True), (CAP + 1, False)])
def test_a_whole_body_in_one_message_is_held_to_the_buffer_cap(lanes, size, ok):
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"x" * size})
    lane = lanes(app)
    lane.spawn(1)
    lane.run_until(lambda: lane.port.of("done") or lane.port.of("err"))
    if ok:
        assert len(lane.port.of("done", 1)[0][4]) == size
    else:
        [err] = lane.port.of("err", 1)
        assert err[2] == "RuntimeError: ASGI response body exceeded the buffered bridge cap (16777216 bytes)"
        assert lane.port.kinds(1) == ["err"]


def test_requests_overlap_on_one_loop(lanes):
    async def app(scope, receive, send):
        await asyncio.sleep(0.2)
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"ok"})
    lane = lanes(app)
    t0 = lane.loop.time()
    for slot in range(50):
        lane.spawn(slot)
    lane.run_until(lambda: len(lane.port.of("done")) == 50)
    assert lane.loop.time() - t0 < 2.0
    # Completions of one iteration share flushes: far fewer than 50.
    assert lane.port.flushes < 50


# --- streamed answers ---------------------------------------------------------------------

def streaming_app(pieces, before=()):
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "headers": [(b"a", b"b")]})
        for chunk in before:
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        for chunk in pieces:
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    return app


def test_large_piece_is_split_and_paced_by_the_window(lanes):
    lane = lanes(streaming_app([b"x" * 70000]))
    lane.spawn(5)
    lane.run_until(lambda: len(lane.port.of("stream_chunk")) == 2)
    lane.spin(50)
    assert [len(e[2]) for e in lane.port.of("stream_chunk")] == [32768, 32768]
    assert lane.ns["_exec_credits"][5] == 0
    lane.ack_bytes(5, 4000)
    lane.spin(50)
    assert len(lane.port.of("stream_chunk")) == 2
    lane.ack_bytes(5, 464)
    lane.run_until(lambda: lane.port.of("stream_end"))
    assert [len(e[2]) for e in lane.port.of("stream_chunk")] == [32768, 32768, 4464]
    assert lane.port.kinds(5) == ["stream_start", "stream_chunk", "stream_chunk", "stream_chunk", "stream_end"]
    start = lane.port.of("stream_start")[0]
    assert start[2:] == ("200 OK", [(b"a", b"b")], b"")
    assert b"".join(e[2] for e in lane.port.of("stream_chunk")) == b"x" * 70000


def test_empty_more_body_starts_only_and_the_last_body_ends_the_stream(lanes):
    gate = asyncio.Event()

    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"", "more_body": True})
        await gate.wait()
        await send({"type": "http.response.body", "body": b"three", "more_body": True})
        await send({"type": "http.response.body", "body": b"four"})
        await gate.wait()
        await asyncio.sleep(3600)  # work after the response holds nothing
    lane = lanes(app)
    lane.spawn(1)
    lane.run_until(lambda: lane.port.of("stream_start"))
    lane.spin()
    assert lane.port.of("stream_chunk") == []
    lane.loop.call_soon(gate.set)
    lane.run_until(lambda: lane.port.of("stream_end"))
    assert [e[2] for e in lane.port.of("stream_chunk")] == [b"three", b"four"]
    assert len(lane.ns["_exec_tasks"]) == 1
    # A disconnect now ends the client's connection, not the task's work.
    lane.send(b"\x01" + struct.pack("<q", 1))
    lane.spin()
    assert len(lane.ns["_exec_tasks"]) == 1 and lane.port.of("stream_abort") == []


@pytest.mark.parametrize("after", [
    "await asyncio.sleep(3600)",
    "await send({'type': 'http.response.body', 'body': b'ignored'})\n    await asyncio.sleep(3600)",
    "assert (await receive())['type'] == 'http.disconnect'\n    await asyncio.sleep(3600)",
])
def test_a_buffered_response_leaves_at_its_last_body_message(lanes, after):
    env = {"asyncio": asyncio}
    exec("async def app(scope, receive, send):\n"
         "    await receive()\n"
         "    await send({'type': 'http.response.start', 'status': 201, 'headers': [(b'x-a', b'1')]})\n"
         "    await send({'type': 'http.response.body', 'body': b'one', 'more_body': False})\n"
         "    " + after + "\n", env)
    lane = lanes(env["app"])
    lane.spawn(1)
    lane.run_until(lambda: lane.port.of("done"))
    lane.spin()
    assert lane.port.of("done") == [("done", 1, "201 Created", [(b"x-a", b"1")], b"one")]
    assert len(lane.ns["_exec_tasks"]) == 1, "the application goes on after its response"
    assert [e[0] for e in lane.port.events if e[0] != "flush"] == ["done"]


def test_an_error_after_the_response_is_noted_only(lanes):
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"ok"})
        await asyncio.sleep(0.01)
        raise ValueError("in the background")
    lane = lanes(app)
    lane.spawn(1)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert [e[0] for e in lane.port.events if e[0] != "flush"] == ["done", "late_note"]
    assert lane.port.of("late_note") == [("late_note", 1, "ValueError: in the background")]


def test_ack_clamps_the_window_and_refunds_only_in_flight(lanes):
    lane = lanes(hello)
    ns = lane.ns
    ns["_exec_credits"][9] = 65536
    ns["_exec_inflight"][9] = 10000
    ns["_exec_global_credit"][0] = 121072
    lane.ack_bytes(9, 70000)
    lane.spin()
    assert ns["_exec_credits"][9] == 65536
    assert ns["_exec_global_credit"][0] == 131072 and ns["_exec_inflight"][9] == 0
    # A slot without a window refunds the shared credit and gains no window.
    ns["_exec_inflight"][4] = 300
    ns["_exec_global_credit"][0] = 131072 - 300
    lane.ack_bytes(4, 1000)
    lane.spin()
    assert 4 not in ns["_exec_credits"] and ns["_exec_global_credit"][0] == 131072


def test_third_stream_waits_on_the_shared_window(lanes):
    lane = lanes(streaming_app([b"y" * 32768] * 10))
    for slot in (1, 2, 3):
        lane.spawn(slot)
    lane.spin(100)

    def counts():
        return {s: len(lane.port.of("stream_chunk", s)) for s in (1, 2, 3)}
    sent = counts()
    # Two full windows use up the shared credit; the third stream got nothing.
    assert sorted(sent.values()) == [0, 2, 2] and lane.ns["_exec_global_credit"][0] == 0
    (third,) = [s for s in sent if sent[s] == 0]
    assert lane.ns["_exec_credits"][third] == 65536
    # Acks of another stream free shared credit for exactly one more piece.
    other = [s for s in sent if sent[s] == 2][0]
    lane.ack_bytes(other, 32768)
    lane.run_until(lambda: sum(counts().values()) == 5)
    lane.spin(50)
    assert sum(counts().values()) == 5
    # A stream that goes away returns its in-flight bytes: the third moves.
    for s in (1, 2, 3):
        if s != third:
            lane.send(b"\x01" + struct.pack("<q", s))
    lane.run_until(lambda: counts()[third] >= 2)


def test_streams_that_stop_moving_give_the_shared_window_back(lanes):
    lane = lanes(streaming_app([b"y" * 32768] * 4))
    ns = lane.ns
    ns["_ASGI_STALL_AFTER"] = 0.2
    for slot in (1, 2):
        lane.spawn(slot)
    lane.run_until(lambda: ns["_exec_global_credit"][0] == 0)
    # Their clients take nothing: after the stall time a third stream (and
    # a WebSocket send, by the same waits) gets the window they held.
    lane.spawn(3)
    lane.run_until(lambda: len(lane.port.of("stream_chunk", 3)) == 2)
    assert ns["_exec_stalled"] == {1: 65536, 2: 65536}
    assert ns["_exec_global_credit"][0] + sum(ns["_exec_inflight"].values()) == 131072
    # A stalled stream's late acks pay off its stalled bytes first: the
    # shared window never grows past its size.
    lane.ack_bytes(1, 40000)
    lane.spin()
    assert ns["_exec_stalled"][1] == 25536
    assert ns["_exec_global_credit"][0] + sum(ns["_exec_inflight"].values()) == 131072
    lane.ack_bytes(1, 65536)
    lane.run_until(lambda: len(lane.port.of("stream_chunk", 1)) == 4)
    lane.spin()
    assert 1 not in ns["_exec_stalled"]
    assert ns["_exec_global_credit"][0] + sum(ns["_exec_inflight"].values()) == 131072
    # A stream that goes away forgets its stalled bytes with its slot.
    lane.send(b"\x01" + struct.pack("<q", 2))
    lane.spin()
    assert 2 not in ns["_exec_stalled"] and 2 not in ns["_exec_inflight"]


async def endless(scope, receive, send):
    await send({"type": "http.response.start", "status": 200})
    while True:
        await send({"type": "http.response.body", "body": b"z" * 16384, "more_body": True})


def fast_readers(lane, slots):
    """pump() acks every chunk of `slots` as soon as it is out, as a client
    that takes every byte at once would have the loop do; it returns the
    bytes acked so far by slot."""
    acked = dict.fromkeys(slots, 0)

    def pump():
        for slot in slots:
            out = sum(len(e[2]) for e in lane.port.of("stream_chunk", slot))
            if out > acked[slot]:
                lane.ack_bytes(slot, out - acked[slot])
                acked[slot] = out
        return acked
    return pump


def test_the_shared_window_goes_to_waiting_streams_in_turn(lanes):
    # Half the shared window is held by a stream that does not move (and is
    # not given back: its stall time is far off). A fast stream that got the
    # other half first must not keep it to itself: what its acks free goes
    # to the streams already waiting, in turn.
    lane = lanes(endless)
    ns = lane.ns
    ns["_ASGI_STALL_AFTER"] = 600.0
    ns["_exec_inflight"][99] = 65536
    ns["_exec_global_credit"][0] = 65536
    lane.spawn(3)
    lane.run_until(lambda: ns["_exec_global_credit"][0] == 0)
    lane.spawn(4)
    lane.spawn(5)
    lane.spin(50)
    pump = fast_readers(lane, (3, 4, 5))
    lane.run_until(lambda: min(pump().values()) >= 32 * 16384, timeout=10.0)
    order = [e[1] for e in lane.port.events if e[0] == "stream_chunk"][4:]
    for at in range(0, len(order) - 16):
        assert set(order[at:at + 16]) == {3, 4, 5}, (at, "".join(map(str, order[:200])))
    assert ns["_exec_global_credit"][0] + sum(ns["_exec_inflight"].values()) == 131072
    for slot in (3, 4, 5):
        lane.send(b"\x01" + struct.pack("<q", slot))
    lane.run_until(lambda: not ns["_exec_tasks"])


def test_a_stalled_streams_window_is_given_back_while_others_move(lanes):
    # Three quarters of the shared window are held by a stream whose client
    # stopped reading; two fast streams share the rest. Within a few stall
    # times the held bytes are given back and both fast streams move, although
    # the acks of whichever moves keep coming all along.
    lane = lanes(endless)
    ns = lane.ns
    ns["_ASGI_STALL_AFTER"] = 0.2
    ns["_exec_inflight"][99] = 98304
    ns["_exec_progress"][99] = lane.loop.time()
    ns["_exec_global_credit"][0] = 32768
    lane.spawn(3)
    lane.spawn(4)
    pump = fast_readers(lane, (3, 4))
    until = lane.loop.time() + 1.0
    lane.run_until(lambda: pump() and lane.loop.time() > until)
    assert ns["_exec_stalled"] == {99: 98304}
    assert min(pump().values()) >= 64 * 16384, pump()
    assert ns["_exec_global_credit"][0] + sum(ns["_exec_inflight"].values()) == 131072
    for slot in (3, 4):
        lane.send(b"\x01" + struct.pack("<q", slot))
    lane.run_until(lambda: not ns["_exec_tasks"])


def test_exception_after_the_head_aborts_and_notes(lanes):
    async def app(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"part", "more_body": True})
        raise KeyError("late")
    lane = lanes(app)
    lane.spawn(2)
    lane.run_until(lambda: lane.port.of("stream_note"))
    assert lane.port.kinds(2) == ["stream_start", "stream_chunk", "stream_abort", "stream_note"]
    assert lane.port.of("stream_note")[0][2] == "KeyError: 'late'"


def test_disconnect_cancels_a_stream_waiting_for_credit(lanes):
    async def endless(scope, receive, send):
        await send({"type": "http.response.start", "status": 200})
        while True:
            await send({"type": "http.response.body", "body": b"z" * 30000, "more_body": True})
    lane = lanes(endless)
    lane.spawn(8)
    lane.spin(50)
    assert lane.ns["_exec_inflight"][8] == 60000
    lane.send(b"\x01" + struct.pack("<q", 8))
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    # Gone: no end, no abort, no err; the in-flight bytes came back.
    assert lane.port.kinds(8) == ["stream_start", "stream_chunk", "stream_chunk"]
    assert lane.ns["_exec_global_credit"][0] == 131072
    assert lane.ns["_exec_credits"] == {} and lane.ns["_exec_inflight"] == {}


def test_second_receive_is_disconnect_only_after_the_client_went(lanes):
    got = []

    async def watch(receive):
        got.append(await receive())

    async def app(scope, receive, send):
        await receive()
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"a", "more_body": True})
        # A watcher of its own, as frameworks run one beside the stream.
        watcher = asyncio.ensure_future(watch(receive))
        try:
            await asyncio.sleep(30)
        finally:
            await watcher
    lane = lanes(app)
    lane.spawn(4)
    lane.spin(50)
    assert got == []
    lane.send(b"\x01" + struct.pack("<q", 4))
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert got == [{"type": "http.disconnect"}]


def test_a_disconnect_before_the_second_receive_is_not_lost(lanes):
    # The client sent its request and left: the job and the word that it
    # left come in one batch, before the task has run at all.
    got = []

    async def app(scope, receive, send):
        got.append(await receive())
        got.append(await receive())
    lane = lanes(app)
    lane.spawn(5)
    lane.ns["_exec_on_disconnect"](5)
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert [m["type"] for m in got] == ["http.request", "http.disconnect"]
    assert lane.port.kinds(5) == ["gone"]


def test_stale_disconnect_does_not_mark_the_next_task(lanes):
    lane = lanes(streaming_app([b"q"]))
    lane.ns["_exec_on_disconnect"](6)
    lane.spawn(6)
    lane.run_until(lambda: lane.port.of("stream_end"))
    assert lane.port.kinds(6) == ["stream_start", "stream_chunk", "stream_end"]


def test_stop_waits_for_requests_in_flight(lanes):
    async def slow(scope, receive, send):
        await asyncio.sleep(0.1)
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})
    lane = lanes(slow)
    lane.spawn(1)
    lane.spawn(2)
    lane.send(b"\xff" * 8)
    lane.loop.call_later(5.0, lane.loop.stop)
    lane.ns["run_forever"]()
    assert [e[1] for e in lane.port.of("done")] == [1, 2]
    # The last flush follows the last answer.
    assert lane.port.events[-1] == ("flush",)


# --- the stop: what is left once the loop closed every connection ----------------------------

class BudgetPort(RecordingPort):
    """A port whose owner stops waiting for the lane at `deadline`
    (time.monotonic), and whose loop drains while `draining` is set."""

    def __init__(self):
        super().__init__()
        self.deadline = None
        self.draining_now = False

    def stop_left_ms(self):
        if self.deadline is None:
            return None
        return int((self.deadline - time.monotonic()) * 1000)

    def draining(self):
        return self.draining_now


def stop_within(lane, budget):
    """Sends the stop job with `budget` seconds for the lane; runs the lane's
    loop until it stops. True when the lane stopped by itself, False when
    only a guard far past the budget ended it."""
    lane.port.draining_now = False
    lane.port.deadline = time.monotonic() + budget
    lane.send(b"\xff" * 8)
    guard = []
    handle = lane.loop.call_later(budget + 30, lambda: (guard.append(1), lane.loop.stop()))
    lane.ns["run_forever"]()
    handle.cancel()
    return not guard


def budget_lane(lanes, app):
    lane = lanes(app)
    lane.port = BudgetPort()
    lane.ns["set_port"](lane.port)
    return lane


def spawn_socket(lane, slot, path="/ws"):
    lane.ns["spawn_ws"](slot, path, b"", "HTTP/1.1", [], "127.0.0.1", 5000)


def ws_text(slot, text):
    return b"\x02" + struct.pack("<q", slot) + b"\x01" + text.encode()


def client_gone(slot):
    return b"\x01" + struct.pack("<q", slot)


async def accept(receive, send):
    assert (await receive())["type"] == "websocket.connect"
    await send({"type": "websocket.accept"})


async def noting_how_it_ends(notes, work):
    """Awaits `work`, noting a cancellation, then its finally clause, which
    awaits once more (an await in the clean-up still runs)."""
    try:
        await work
    except asyncio.CancelledError:
        notes.append("cancelled")
        raise
    finally:
        await asyncio.sleep(0)
        notes.append("finally")


def feed_app(notes, closed_by_app):
    """A push-only feed: accepts, then forwards a quiet subscription and never reads."""
    async def forward(scope, send):
        qv = scope["state"]["qv"]
        if closed_by_app:
            async with qv.subscribe("quiet") as sub:
                async for _id, payload in sub:
                    await send({"type": "websocket.send", "bytes": payload})
        else:
            async for _id, payload in qv.subscribe("quiet"):
                await send({"type": "websocket.send", "bytes": payload})
        notes.append("after the loop")

    async def app(scope, receive, send):
        await accept(receive, send)
        await noting_how_it_ends(notes, forward(scope, send))
    return app


def saver_app(notes, seconds):
    """A socket that saves each message it receives (an await, as a database
    write is) before it reads again."""
    async def save(text):
        await asyncio.sleep(seconds)
        notes.append("saved:" + text)

    async def app(scope, receive, send):
        await accept(receive, send)
        while True:
            msg = await receive()
            if msg["type"] == "websocket.disconnect":
                notes.append("disconnect")
                return
            notes.append("saving")
            try:
                await save(msg["text"])
            except asyncio.CancelledError:
                notes.append("cancelled")
                raise
    return app


@pytest.mark.parametrize("closed_by_app", [True, False])
def test_a_stop_ends_a_push_only_feed_through_its_subscription(lanes, closed_by_app):
    notes = []
    lane = budget_lane(lanes, feed_app(notes, closed_by_app))
    spawn_socket(lane, 3, "/feed")
    lane.run_until(lambda: lane.ns["_qv_subs"].get("quiet"))
    assert stop_within(lane, 30.0)
    # The stop closed its subscription: the loop ended and the feed's own
    # code after it ran. Nothing waited for the budget's cancellation.
    assert notes == ["after the loop", "finally"]
    assert time.monotonic() < lane.port.deadline - lane.ns["_STOP_CANCEL_AHEAD"]
    assert lane.ns["_qv_subs"] == {}
    assert not lane.ns["_exec_tasks"]


@pytest.mark.parametrize("told_before_the_stop", [False, True],
                         ids=["told-by-the-stop", "told-before-the-stop"])
def test_a_socket_saving_a_message_at_the_stop_finishes_the_save(lanes, told_before_the_stop):
    notes = []
    lane = budget_lane(lanes, saver_app(notes, 0.6))
    # Shorter than the save: outside a stop, a socket that never takes its
    # disconnect is cancelled after this grace; a stop gives it its budget.
    lane.ns["_WS_DISCONNECT_GRACE"] = 0.2
    spawn_socket(lane, 3)
    lane.run_until(lambda: lane.port.of("ws_accept"))
    lane.send(ws_text(3, "hi"))
    lane.run_until(lambda: notes)
    if told_before_the_stop:
        # The drain closes the connection before the lane's stop comes.
        lane.port.draining_now = True
        lane.send(client_gone(3))
    assert stop_within(lane, 30.0)
    assert notes == ["saving", "saved:hi", "disconnect"]
    assert time.monotonic() < lane.port.deadline - lane.ns["_STOP_CANCEL_AHEAD"]


# A client gone while the loop drains was closed by the stop, however long
# other requests keep the drain going; one gone while serving keeps its grace.
@pytest.mark.parametrize("draining, feed_notes, saver_notes", [
    (True, ["after the loop", "finally"], ["saving", "saved:hi", "disconnect"]),
    (False, ["cancelled", "finally"], ["saving", "cancelled"]),
], ids=["in-the-drain", "while-serving"])
def test_a_client_gone_in_the_drain_ends_feeds_and_spares_saves(lanes, draining, feed_notes, saver_notes):
    feed, saver = [], []
    feed_on = feed_app(feed, True)
    save_on = saver_app(saver, 0.6)

    async def app(scope, receive, send):
        await (feed_on if scope["path"] == "/feed" else save_on)(scope, receive, send)
    lane = budget_lane(lanes, app)
    lane.ns["_WS_DISCONNECT_GRACE"] = 0.2
    spawn_socket(lane, 1, "/feed")
    spawn_socket(lane, 2)
    lane.run_until(lambda: lane.ns["_qv_subs"].get("quiet") and len(lane.port.of("ws_accept")) == 2)
    lane.send(ws_text(2, "hi"))
    lane.run_until(lambda: saver)
    lane.port.draining_now = draining
    lane.send(client_gone(1))
    lane.send(client_gone(2))
    # No stop job comes: what ends the tasks is the drain or the grace.
    lane.run_until(lambda: not lane.ns["_exec_tasks"])
    assert feed == feed_notes
    assert saver == saver_notes
    assert lane.ns["_qv_subs"] == {}


def test_a_socket_that_took_its_disconnect_keeps_its_clean_up(lanes):
    notes = []

    async def app(scope, receive, send):
        await accept(receive, send)
        assert (await receive())["type"] == "websocket.disconnect"
        await asyncio.sleep(0.5)
        notes.append("saved")
    lane = budget_lane(lanes, app)
    lane.ns["_WS_DISCONNECT_GRACE"] = 0.2
    spawn_socket(lane, 3)
    lane.run_until(lambda: lane.port.of("ws_accept"))
    assert stop_within(lane, 30.0)
    assert notes == ["saved"]


async def long_poll_view(scope, receive, send):
    await asyncio.sleep(60)


async def socket_awaiting_something_else(scope, receive, send):
    await accept(receive, send)
    await asyncio.sleep(60)  # neither reads nor sends nor subscribes


@pytest.mark.parametrize("waits, spawn, events", [
    (long_poll_view, lambda lane: lane.spawn(4), ["gone"]),
    (socket_awaiting_something_else, lambda lane: spawn_socket(lane, 4), ["ws_accept"]),
], ids=["view", "socket"])
def test_a_task_awaiting_past_the_budget_is_cancelled_before_it_and_unwinds(lanes, waits, spawn, events):
    notes = []

    async def app(scope, receive, send):
        notes.append("waiting")
        await noting_how_it_ends(notes, waits(scope, receive, send))
    lane = budget_lane(lanes, app)
    lane.ns["_WS_DISCONNECT_GRACE"] = 60.0
    spawn(lane)
    lane.run_until(lambda: notes)
    assert stop_within(lane, 2.0)
    # Cancelled, not abandoned, and no error for a client that is gone.
    assert notes == ["waiting", "cancelled", "finally"]
    assert lane.port.kinds(4) == events
    # Well before the owner's deadline: the lane still has its shutdown to run.
    assert time.monotonic() < lane.port.deadline


def test_work_that_ends_within_the_budget_is_not_cancelled(lanes):
    notes = []

    async def background(scope, receive, send):
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})
        try:
            await asyncio.sleep(0.5)  # work after the answer, such as a background task
            notes.append("done")
        except asyncio.CancelledError:
            notes.append("cancelled")
            raise
    lane = budget_lane(lanes, background)
    lane.spawn(2)
    lane.run_until(lambda: lane.port.of("done"))
    assert stop_within(lane, 30.0)
    assert notes == ["done"]


def test_a_subscription_a_finished_task_handed_on_is_left_open(lanes):
    kept = []

    async def app(scope, receive, send):
        kept.append(scope["state"]["qv"].subscribe("kept"))
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})
    lane = budget_lane(lanes, app)
    lane.spawn(1)
    lane.run_until(lambda: lane.port.of("done"))
    # The task ended before the stop: what it handed on is not the stop's.
    assert stop_within(lane, 30.0)
    assert lane.ns["_qv_subs"].get("kept")
    assert kept[0]._closed is False
