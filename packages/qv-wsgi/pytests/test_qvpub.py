"""qvpub: bus frames written to real datagram socket pairs."""

import filecmp
import os
import pathlib
import struct
import sys
import threading
import time

import pytest

PKG = pathlib.Path(__file__).resolve().parents[1]
REPO = PKG.parents[1]
sys.path.insert(0, str(PKG))
import qvpub  # noqa: E402
from bus_lanes import Lane, build_dir, core_lib, lost_on, name_reader  # noqa: E402


def counter(m):
    return struct.unpack_from("<q", m, 0)[0]


def env_for(lanes, address=None, lib=None):
    env = {"QV_BUS_WRITE_FDS": ",".join(str(l.write.fileno()) for l in lanes)}
    if address is not None:
        env["QV_SHARED_ID_ADDR"] = str(address)
    if lib is not None:
        env["QV_CORE_LIB"] = lib
    return env


def decode(frame):
    event_id, n = struct.unpack_from("<qH", frame, 0)
    return event_id, frame[10:10 + n], frame[10 + n:]


def test_frame_layout_without_counter(lanes):
    pub = qvpub.Publisher(env_for(lanes))
    assert pub.active
    assert pub.publish("news", "hi") == -1
    for lane in lanes:
        assert lane.frames() == [b"\xff" * 8 + b"\x04\x00" + b"news" + b"hi"]


def test_ids_from_libqvcore_start_at_one(lanes, page):
    m, address = page
    pub = qvpub.Publisher(env_for(lanes, address, core_lib()))
    assert [pub.publish("c", b"x%d" % i) for i in range(3)] == [1, 2, 3]
    assert counter(m) == 3
    for lane in lanes:
        assert [decode(f) for f in lane.frames()] == [
            (1, b"c", b"x0"), (2, b"c", b"x1"), (3, b"c", b"x2")]


def test_str_is_utf8_and_bytes_pass_through(lanes):
    pub = qvpub.Publisher(env_for(lanes[:1]))
    pub.publish("caf\u00e9", "\u2603")
    pub.publish(b"raw\xff", bytearray(b"\x00\x01"))
    pub.publish("", b"")
    assert [decode(f) for f in lanes[0].frames()] == [
        (-1, "caf\u00e9".encode(), "\u2603".encode()),
        (-1, b"raw\xff", b"\x00\x01"),
        (-1, b"", b""),
    ]
    with pytest.raises(TypeError):
        pub.publish("c", 5)


@pytest.mark.parametrize("channel", ["\x01P/3", b"\x01", b"\x01s/1/2"])
def test_control_channel_refused_without_taking_an_id(lanes, page, channel):
    m, address = page
    pub = qvpub.Publisher(env_for(lanes, address, core_lib()))
    assert pub.publish(channel, "data: x\n\n") == -1
    assert counter(m) == 0
    assert all(lane.frames() == [] for lane in lanes)


def test_channel_and_frame_size_limits(lanes, page):
    m, address = page
    pub = qvpub.Publisher(env_for(lanes[:1], address, core_lib()))
    lane = lanes[0]
    assert pub.publish(b"c" * 65536, b"") == -1  # channel too long: refused, no id
    assert counter(m) == 0

    # 65535-byte channel is accepted, but its frame is 65545 bytes: the id is spent.
    with pytest.raises(ValueError, match="^qv publish frame exceeds 65536 bytes$"):
        pub.publish(b"c" * 65535, b"")
    assert counter(m) == 1

    exact = b"p" * (65536 - 10 - 3)
    assert pub.publish("abc", exact) == 2
    frames = lane.frames()
    assert len(frames) == 1 and len(frames[0]) == 65536
    assert decode(frames[0]) == (2, b"abc", exact)

    with pytest.raises(ValueError):
        pub.publish("abc", exact + b"p")
    assert counter(m) == 3
    assert lane.frames() == []


def test_full_or_dead_lane_does_not_stop_the_others(lanes):
    full, good = lanes
    chunk = b"f" * 60000
    while True:
        try:
            full.write.send(chunk)
        except BlockingIOError:
            break
    dead = Lane()
    dead.read.close()
    bad_fd = os.dup(good.write.fileno())
    os.close(bad_fd)  # a descriptor number that is no longer open
    env = {"QV_BUS_WRITE_FDS": f"{full.write.fileno()}, {dead.write.fileno()},{bad_fd},junk,,"
                               f"{good.write.fileno()}"}
    pub = qvpub.Publisher(env)
    assert pub.publish("c", "after") == -1
    assert [decode(f) for f in good.frames()] == [(-1, b"c", b"after")]
    dead.write.close()


def test_each_lane_counts_the_frames_it_refused(lanes, page):
    m, address = page
    full, good = lanes
    while True:
        try:
            full.write.send(b"f" * 60000)
        except BlockingIOError:
            break
    dead = Lane()
    dead.read.close()
    env = {"QV_BUS_WRITE_FDS": f"{full.write.fileno()},{dead.write.fileno()},junk,{good.write.fileno()}",
           "QV_SHARED_ID_ADDR": str(address), "QV_CORE_LIB": core_lib()}
    pub = qvpub.Publisher(env)
    assert [pub.publish("c", b"%d" % i) for i in range(3)] == [1, 2, 3]
    assert [lost_on(m, lane) for lane in range(4)] == [3, 3, 0, 0]
    assert len(good.frames()) == 3
    assert counter(m) == 3, "the ids are not disturbed"
    dead.write.close()


def test_no_lanes_still_takes_an_id(page):
    m, address = page
    pub = qvpub.Publisher({"QV_SHARED_ID_ADDR": str(address), "QV_CORE_LIB": core_lib()})
    assert not pub.active
    assert pub.publish("c", "x") == 1
    assert counter(m) == 1


def test_a_page_without_the_servers_mark_is_left_alone(page):
    # What a process started by the application may find at the inherited
    # address: memory of its own that happens to be mapped there.
    m, address = page
    m[8:24] = bytes(16)
    pub = qvpub.Publisher({"QV_SHARED_ID_ADDR": str(address), "QV_CORE_LIB": core_lib()})
    assert pub.publish("c", "x") == -1
    assert counter(m) == 0


def test_only_socket_descriptors_are_lanes(lanes, tmp_path):
    # An inherited lane number may name an ordinary file in this process.
    with open(tmp_path / "f", "wb") as f:
        pub = qvpub.Publisher({"QV_BUS_WRITE_FDS": f"{f.fileno()},{lanes[0].write.fileno()}"})
        assert pub.publish("c", "x") == -1
    assert (tmp_path / "f").read_bytes() == b""
    assert [decode(f) for f in lanes[0].frames()] == [(-1, b"c", b"x")]


@pytest.mark.parametrize("env", [
    {},  # no counter variables
    {"QV_SHARED_ID_ADDR": "", "QV_CORE_LIB": "lib"},
    {"QV_SHARED_ID_ADDR": "123", "QV_CORE_LIB": "/nonexistent/libqvcore.so"},
    {"QV_SHARED_ID_ADDR": "not-a-number", "QV_CORE_LIB": None},
])
def test_without_a_usable_counter_ids_are_minus_one(lanes, env):
    env = {k: (core_lib() if v is None else v) for k, v in env.items()}
    env.update(env_for(lanes[:1]))
    pub = qvpub.Publisher(env)
    assert pub.publish("c", "x") == -1
    assert pub.publish("c", "y") == -1
    assert [decode(f)[0] for f in lanes[0].frames()] == [-1, -1]


def test_module_publish_reads_the_environment(lanes, page, monkeypatch):
    m, address = page
    for k, v in env_for(lanes, address, core_lib()).items():
        monkeypatch.setenv(k, v)
    monkeypatch.setattr(qvpub, "_default", None)
    assert qvpub.publish("room", "hello") == 1
    assert qvpub.publish("room", "again") == 2
    for lane in lanes:
        assert [decode(f) for f in lane.frames()] == [(1, b"room", b"hello"),
                                                       (2, b"room", b"again")]


def test_forked_workers_share_growing_ids(page, monkeypatch):
    """Like prefork workers: environment exported, then fork; each child publishes."""
    m, address = page
    lane = Lane()
    lane.write.setblocking(True)  # children wait for the reader rather than drop
    for k, v in env_for([lane], address, core_lib()).items():
        monkeypatch.setenv(k, v)
    monkeypatch.setattr(qvpub, "_default", None)
    procs, each = 3, 200
    kids = []
    for w in range(procs):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                last = 0
                for i in range(each):
                    got = qvpub.publish("w", b"%d" % w)
                    if got <= last:
                        code = 3
                    last = got
            except BaseException:
                code = 4
            os._exit(code)
        kids.append(pid)
    lane.read.setblocking(True)
    lane.read.settimeout(60)
    frames = [decode(lane.read.recv(70000)) for _ in range(procs * each)]
    for pid in kids:
        assert os.waitpid(pid, 0)[1] == 0
    assert sorted(f[0] for f in frames) == list(range(1, procs * each + 1))
    assert sorted(f[2] for f in frames) == sorted(b"%d" % w for w in range(procs) for _ in range(each))
    assert counter(m) == procs * each
    lane.close()


def test_copy_beside_the_program_matches():
    copy = build_dir() / "qvpub.py"
    if not copy.is_file():
        pytest.skip(f"{copy} is not built")
    assert filecmp.cmp(copy, PKG / "qvpub.py", shallow=False)


# --- a full lane -------------------------------------------------------------------
# A lane holds a few hundred frames of 1 KB; a burst larger than that waits
# for the lane's reader (the loop) instead of being lost.

HOLD_S = 1.0  # how long a lane may take nothing before its frames are lost
BURST = 1100  # frames of 1 KB: more than a MiB


def burst_payload(i):
    return b"%d " % i + b"b" * 1000


def test_a_burst_waits_for_a_reader_that_keeps_reading(lanes, page):
    m, address = page
    pub = qvpub.Publisher(env_for(lanes, address, core_lib()))
    got = {}
    # Each reader empties its lane now and then, far more often than the hold time.
    readers = [threading.Thread(target=lambda l=l: got.__setitem__(l, l.read_frames(BURST, pause=0.05)))
               for l in lanes]
    for t in readers:
        t.start()
    ids = [pub.publish("c", burst_payload(i)) for i in range(BURST)]
    for t in readers:
        t.join()
    assert ids == list(range(1, BURST + 1))
    for lane in lanes:
        assert [decode(f) for f in got[lane]] == [(i + 1, b"c", burst_payload(i)) for i in range(BURST)]
    assert [lost_on(m, lane) for lane in range(2)] == [0, 0]


def test_a_lane_nobody_reads_holds_the_publisher_for_the_hold_time_then_loses(lanes, page):
    m, address = page
    stopped, running = lanes
    filled = stopped.fill()
    pub = qvpub.Publisher(env_for(lanes, address, core_lib()))
    start = time.monotonic()
    assert pub.publish("c", "first") == 1
    held = time.monotonic() - start
    assert HOLD_S <= held < HOLD_S + 30, "held back for the hold time, and not for long after it"
    assert lost_on(m, 0) == 1 and lost_on(m, 1) == 0
    # Until it takes a frame again, the lane loses each one at once.
    start = time.monotonic()
    assert [pub.publish("c", b"%d" % i) for i in range(20)] == list(range(2, 22))
    assert time.monotonic() - start < HOLD_S
    assert lost_on(m, 0) == 21
    assert len(stopped.frames()) == filled
    assert pub.publish("c", "back") == 22
    assert [decode(f) for f in stopped.frames()] == [(22, b"c", b"back")]
    assert [decode(f)[0] for f in running.frames()] == list(range(1, 23)), "the other lane lost nothing"
    assert lost_on(m, 0) == 21


@pytest.mark.parametrize("where", ["asyncio task", "thread of the lane's loop"])
def test_where_waiting_would_stall_a_loop_the_frames_follow_later(lanes, page, where):
    # A task must not hold up its loop; the thread of the event loop that
    # reads the lane (a view run on the loop) would wait for itself.
    import asyncio
    m, address = page
    lane = lanes[0]
    pub = qvpub.Publisher(env_for([lane], address, core_lib()))

    def burst():
        start = time.monotonic()
        ids = [pub.publish("c", burst_payload(i)) for i in range(BURST)]
        return ids, time.monotonic() - start

    if where == "asyncio task":
        async def task():
            return burst()
        ids, took = asyncio.run(task())
    else:
        name_reader(m, 0, threading.get_native_id())
        ids, took = burst()
    assert took < HOLD_S, "never held"
    assert ids == list(range(1, BURST + 1))
    # Only now is the lane read: every frame came, in order.
    assert [decode(f) for f in lane.read_frames(BURST)] == [(i + 1, b"c", burst_payload(i)) for i in range(BURST)]
    assert lost_on(m, 0) == 0
