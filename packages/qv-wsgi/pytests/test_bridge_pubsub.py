"""The publish/subscribe object an ASGI application finds at scope['state']['qv']."""
import asyncio
import os
import struct
import time

import pytest

from bus_lanes import Lane, core_lib, lost_on
from qvbridge_harness import new_bridge


def broadcast(monkeypatch, lanes=(), address=None, lib=None):
    """A fresh namespace's _QVBroadcast built from the given environment."""
    monkeypatch.setenv("QV_BUS_WRITE_FDS", ",".join(str(l.write.fileno()) for l in lanes))
    for name, value in (("QV_SHARED_ID_ADDR", address), ("QV_CORE_LIB", lib)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, str(value))
    ns = new_bridge()
    return ns, ns["_QVBroadcast"]()


def decode(frame):
    event_id, n = struct.unpack_from("<qH", frame, 0)
    return event_id, frame[10:10 + n], frame[10 + n:]


# --- publish ----------------------------------------------------------------------

def test_environment_parsing_and_inert_object(monkeypatch):
    monkeypatch.delenv("QV_BUS_WRITE_FDS", raising=False)
    monkeypatch.delenv("QV_SHARED_ID_ADDR", raising=False)
    ns = new_bridge()
    inert = ns["_QVBroadcast"]()
    assert (inert.active, inert._fds, inert._next_id) == (False, [], None)
    assert inert.publish("c", "p") == -1
    monkeypatch.setenv("QV_BUS_WRITE_FDS", "7, 9,,x,")
    monkeypatch.setenv("QV_SHARED_ID_ADDR", "12345")
    monkeypatch.setenv("QV_CORE_LIB", "/nonexistent/libqvcore.so")
    qv = ns["_QVBroadcast"]()
    # A stray entry is skipped rather than failing the application's start.
    assert (qv.active, qv._fds, qv._next_id) == (True, [7, 9], None)


def test_frame_layout_and_every_lane(monkeypatch, lanes):
    _, qv = broadcast(monkeypatch, lanes)
    assert qv.publish("news", "hi") == -1
    for lane in lanes:
        assert lane.frames() == [b"\xff" * 8 + b"\x04\x00" + b"news" + b"hi"]


def test_ids_come_from_the_shared_counter(monkeypatch, lanes, page):
    m, address = page
    _, qv = broadcast(monkeypatch, lanes, address, core_lib())
    assert [qv.publish("c", b"x%d" % i) for i in range(3)] == [1, 2, 3]
    assert struct.unpack_from("<q", m, 0)[0] == 3
    for lane in lanes:
        assert [decode(f) for f in lane.frames()] == [
            (1, b"c", b"x0"), (2, b"c", b"x1"), (3, b"c", b"x2")]


def test_inert_object_still_takes_ids(monkeypatch, page):
    m, address = page
    _, qv = broadcast(monkeypatch, (), address, core_lib())
    assert not qv.active
    assert qv.publish("c", "p") == 1
    assert qv.publish("c", "p") == 2


def test_str_is_utf8_and_bytes_pass_through(monkeypatch, lanes):
    _, qv = broadcast(monkeypatch, lanes[:1])
    qv.publish("caf\u00e9", "\u2603")
    qv.publish(b"raw\xff", bytearray(b"\x00\x01"))
    qv.publish(memoryview(b"m"), b"")
    assert [decode(f) for f in lanes[0].frames()] == [
        (-1, "caf\u00e9".encode(), "\u2603".encode()),
        (-1, b"raw\xff", b"\x00\x01"),
        (-1, b"m", b""),
    ]
    for bad in ((5, "p"), ("c", 5), ("c", None)):
        with pytest.raises(TypeError, match="^qv publish "):
            qv.publish(*bad)
    assert lanes[0].frames() == []


@pytest.mark.parametrize("channel", ["\x01P/3", b"\x01", b"\x01s/1/2", b"c" * 65536])
def test_refused_channels_send_nothing_and_take_no_id(monkeypatch, lanes, page, channel):
    m, address = page
    _, qv = broadcast(monkeypatch, lanes, address, core_lib())
    assert qv.publish(channel, "data: x\n\n") == -1
    assert struct.unpack_from("<q", m, 0)[0] == 0
    assert all(lane.frames() == [] for lane in lanes)


def test_frame_size_limit_is_inclusive(monkeypatch, lanes, page):
    m, address = page
    _, qv = broadcast(monkeypatch, lanes[:1], address, core_lib())
    lane = lanes[0]
    # A 65535-byte channel passes the channel test; its frame is too long and
    # the id it took is spent.
    with pytest.raises(ValueError, match="^qv publish frame exceeds 65536 bytes$"):
        qv.publish(b"c" * 65535, b"")
    assert struct.unpack_from("<q", m, 0)[0] == 1
    with pytest.raises(ValueError, match="^qv publish frame exceeds 65536 bytes$"):
        qv.publish("ch", b"p" * (65536 - 12 + 1))
    assert lane.frames() == []
    assert qv.publish("ch", b"p" * (65536 - 12)) == 3
    (frame,) = lane.frames()
    assert len(frame) == 65536
    assert decode(frame) == (3, b"ch", b"p" * (65536 - 12))


def test_a_full_or_closed_lane_does_not_stop_the_others_and_is_counted(monkeypatch, page):
    m, address = page
    full, dead, good = Lane(sndbuf=4096), Lane(), Lane()
    try:
        _, qv = broadcast(monkeypatch, (full, dead, good), address, core_lib())
        while True:  # fill the first lane until a send would block
            try:
                full.write.send(b"x" * 1024)
            except BlockingIOError:
                break
        dead.read.close()
        dead_fd = dead.write.detach()
        os.close(dead_fd)  # a descriptor number that is now closed
        assert qv.publish("c", "p") == 1
        assert good.frames() == [b"\x01" + b"\x00" * 7 + b"\x01\x00cp"]
        assert qv.publish("c", "q") == 2
        # Lane i's count, one per lost frame.
        assert [lost_on(m, i) for i in range(3)] == [2, 2, 0]
    finally:
        for lane in (full, good):
            lane.close()


def test_a_tasks_burst_never_holds_its_loop_and_reaches_the_lane_later(monkeypatch, page):
    # More than a MiB from one task while nobody reads the lane (its loop is
    # busy): publish returns at once each time, and once the lane is read,
    # every frame is there, in order.
    m, address = page
    lane = Lane()
    try:
        _, qv = broadcast(monkeypatch, (lane,), address, core_lib())
        burst = 1100

        async def main():
            start = time.monotonic()
            ids = []
            for i in range(burst):
                ids.append(qv.publish("c", b"%d " % i + b"t" * 1000))
                if i % 100 == 0:
                    await asyncio.sleep(0)
            return ids, time.monotonic() - start

        ids, took = run(main())
        assert took < 1.0, "the hold time of a full lane never stalls a task"
        assert ids == list(range(1, burst + 1))
        got = lane.read_frames(burst)
        assert [decode(f) for f in got] == [(i + 1, b"c", b"%d " % i + b"t" * 1000) for i in range(burst)]
        assert lost_on(m, 0) == 0
    finally:
        lane.close()


# --- subscribe and delivery -----------------------------------------------------

def run(coro):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


def test_two_subscriptions_each_receive_every_frame(monkeypatch):
    ns, qv = broadcast(monkeypatch)

    async def main():
        a = qv.subscribe("news")
        b = qv.subscribe(b"news")
        other = qv.subscribe("sport")
        assert len(ns["_qv_subs"]["news"]) == 2
        for i in range(3):
            ns["_qv_dispatch"](i + 1, "news", memoryview(b"f%d" % i))
        ns["_qv_dispatch"](9, "nobody", b"dropped")
        got_a = [await a.__anext__() for _ in range(3)]
        got_b = []
        async for item in b:
            got_b.append(item)
            if len(got_b) == 3:
                break
        assert got_a == got_b == [(1, b"f0"), (2, b"f1"), (3, b"f2")]
        assert all(type(p) is bytes for _, p in got_a)
        assert other._q.empty()
        return a, b, other

    run(main())


def test_max_queue_keeps_the_newest(monkeypatch):
    ns, qv = broadcast(monkeypatch)

    async def main():
        sub = qv.subscribe("c", max_queue=2)
        for i in range(1, 4):
            ns["_qv_dispatch"](i, "c", b"%d" % i)
        return [await sub.__anext__(), await sub.__anext__()], sub._q.empty()

    assert run(main()) == ([(2, b"2"), (3, b"3")], True)


@pytest.mark.parametrize("max_queue", [0, -1, 1.5, None])
def test_max_queue_must_bound_the_queue(monkeypatch, max_queue):
    _, qv = broadcast(monkeypatch)
    with pytest.raises(ValueError, match="max_queue"):
        qv.subscribe("c", max_queue=max_queue)


@pytest.mark.parametrize("channel,exc,text", [
    ("\x01news", ValueError,
     "^qv subscribe channel may not begin with 0x01 \\(reserved for internal control frames\\)$"),
    (b"\x01b/3", ValueError, "^qv subscribe channel may not begin with 0x01"),
    (b"\xff", UnicodeDecodeError, ""),
    (7, TypeError, "^qv subscribe channel must be str or bytes"),
])
def test_subscribe_refusals_raise(monkeypatch, channel, exc, text):
    ns, qv = broadcast(monkeypatch)
    with pytest.raises(exc, match=text):
        qv.subscribe(channel)
    assert ns["_qv_subs"] == {}


def test_aclose_unregisters_and_ends_a_waiting_reader(monkeypatch):
    ns, qv = broadcast(monkeypatch)

    async def main():
        first = qv.subscribe("c")
        async with qv.subscribe("c") as second:
            waiting = asyncio.ensure_future(second.__anext__())
            await asyncio.sleep(0)
        # The context exit closed it: the waiter ends instead of hanging.
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(waiting, 1)
        assert ns["_qv_subs"]["c"] == {first._q}
        await first.aclose()
        await first.aclose()  # a second close is harmless
        assert "c" not in ns["_qv_subs"]
        ns["_qv_dispatch"](1, "c", b"late")  # nobody left: dropped
        with pytest.raises(StopAsyncIteration):
            await first.__anext__()

    run(main())


def test_the_object_is_in_every_asgi_scope_state(monkeypatch):
    ns, _ = broadcast(monkeypatch)
    seen = []

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            seen.append(scope["state"]["qv"])
            await receive()
            await send({"type": "lifespan.startup.complete"})
            await receive()
            return
        seen.append(scope["state"]["qv"])
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})

    assert ns["set_app"](app, "auto", True) == "asgi"
    try:
        from qvbridge_harness import make_environ
        ns["run"](make_environ(), b"")
    finally:
        ns["lifespan_shutdown"]()
    assert len(seen) == 2 and seen[0] is seen[1]
    assert type(seen[0]).__name__ == "_QVBroadcast"
