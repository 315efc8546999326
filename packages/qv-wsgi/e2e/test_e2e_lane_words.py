"""End to end: what the loop tells an ASGI executor lane (a client gone, a
close code, the stop) reaches it although bus publications fill the lane's
channel, so no task is left waiting and the lifespan shutdown runs."""
import asyncio
import http.client
import json
import os
import re
import signal
import threading
import time

import pytest
import websockets

from qvserve_e2e import APPS, LOOP_LINE, qv_env, wait_for_file
from ws_raw import RawWS, wait_until

STILL_INSIDE = b"still inside the application"
# About 2 MB of publications: past what the lane's channel holds, well
# under what the loop keeps waiting for one lane.
PUBLICATIONS = 20000


MOUNTS = ("--mount", "/a=lane_words:asgi", "--mount", "/w=lane_words:wsgi")
# A single ASGI application: its lane reads the base channel.
SINGLE = ("lane_words:asgi",)


def start(qvserve, tmp_path, *flags, apps=MOUNTS):
    env = qv_env(LANE_WORDS_DIR=str(tmp_path))
    return qvserve(["--app-dir", str(APPS), "--metrics", *flags, *apps], env=env)


def get(port, path, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def closes(port):
    """The loop's count of closed connections, from its metrics page."""
    _, page = get(port, "/__metrics")
    return int(re.search(rb"^http_closes_total (\d+)", page, re.M).group(1))


def room_client(port):
    ws = RawWS(port, "/a/room", timeout=60)
    assert ws.status == 101
    assert ws.recv_message() == (1, b"ready")
    return ws


def in_background(port, path):
    """GET on a thread; its answer, or the error that ended it, lands in
    the dict under "r"."""
    answer = {}

    def run():
        try:
            answer["r"] = get(port, path, timeout=120)
        except OSError as e:
            answer["r"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, answer


def block_lane(port, tmp_path):
    """Starts /a/block on a thread; returns once the lane's loop is blocked."""
    t, answer = in_background(port, "/a/block")
    wait_for_file(str(tmp_path / "blocking"))
    return t, answer


def publish(port, n=PUBLICATIONS, size=100):
    assert get(port, f"/w/pub?n={n}&size={size}") == (200, str(n).encode())


def marks(tmp_path, name):
    path = tmp_path / name
    return path.read_text().splitlines() if path.exists() else []


def test_a_client_gone_while_its_lane_is_behind_is_heard(qvserve, tmp_path):
    srv = start(qvserve, tmp_path)
    # A client that stays: once it has the last publication, the lane has
    # read everything the loop kept for it, however slow the machine.
    witness = room_client(srv.port)
    _, before = get(srv.port, "/a/state")
    baseline = json.loads(before)["tasks"]
    gone = room_client(srv.port)
    blocker, answer = block_lane(srv.port, tmp_path)
    publish(srv.port)
    closed = closes(srv.port)
    gone.vanish()
    # The loop has seen the client go (and tried to tell the lane) before
    # the lane reads anything again.
    wait_until(lambda: closes(srv.port) > closed, timeout=60)
    (tmp_path / "release").touch()
    blocker.join(120)
    assert answer["r"] == (200, b"unblocked")
    # Once the lane has read what waited before it, the room's task hears
    # that its client left, and ends.
    wait_until(lambda: marks(tmp_path, "disconnects"), timeout=60)
    state = wait_until(lambda: (lambda s: s if s["tasks"] <= baseline else None)(
        json.loads(get(srv.port, "/a/state")[1])), timeout=60)
    assert state["disconnects"] == 1
    last = b"%d:" % (PUBLICATIONS - 1)
    while not witness.recv_message()[1].startswith(last):
        pass
    status = srv.stop()
    witness.shut()
    assert status == 0
    assert STILL_INSIDE not in srv.output
    assert marks(tmp_path, "shutdown") == ["ran"]
    assert b"bus publications still waiting" not in srv.output


def test_the_stop_reaches_a_lane_that_was_behind(qvserve, tmp_path):
    srv = start(qvserve, tmp_path)
    client = room_client(srv.port)
    blocker, answer = block_lane(srv.port, tmp_path)
    publish(srv.port)
    srv.proc.send_signal(__import__("signal").SIGTERM)
    # The drain ends without the blocked view; what still waits for the
    # lane is named then. The lane is released only after the stop has
    # waited a while for room on its full channel.
    line = rb"qvserve: executor lane \d+: (\d+) bus publications still waiting for it when its loop ended were not passed on"
    out = srv.wait_for(b"were not passed on")
    assert int(re.search(line, out).group(1)) > 0
    threading.Timer(2.0, (tmp_path / "release").touch).start()
    status = srv.proc.wait(60)
    client.shut()
    assert status == 0
    assert STILL_INSIDE not in srv.output
    # The lane stopped: its room task heard that its client is gone, and
    # the application's shutdown ran.
    assert marks(tmp_path, "disconnects") == ["1006"]
    assert marks(tmp_path, "shutdown") == ["ran"]
    assert not isinstance(answer.get("r"), tuple) or answer["r"][0] != 200


def test_a_request_waiting_on_its_client_hears_the_stop(qvserve, tmp_path):
    srv = start(qvserve, tmp_path)
    waiter, _ = in_background(srv.port, "/a/wait")
    wait_for_file(str(tmp_path / "waiting"))
    # The drain gives the request its time, then the loop closes its
    # connection; the lane's stop tells the task its client is gone.
    status = srv.stop()
    assert status == 0
    assert STILL_INSIDE not in srv.output
    assert marks(tmp_path, "disconnects") == ["wait"]
    assert marks(tmp_path, "shutdown") == ["ran"]


async def room_traffic_then_stop(srv, senders, messages, burst):
    uri = f"ws://127.0.0.1:{srv.port}/a/room"
    sockets = [await websockets.connect(uri, max_queue=None) for _ in range(10)]
    for ws in sockets:
        assert await asyncio.wait_for(ws.recv(), 60) == "ready"
    sends = [ws.send(f"m-{i}") for ws in sockets[:senders] for i in range(messages)]
    await asyncio.gather(*sends)
    await asyncio.to_thread(publish, srv.port, burst, 1024)
    srv.proc.send_signal(__import__("signal").SIGTERM)
    # Every client sees the end; what it heard before does not matter here.
    for ws in sockets:
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 60)
        except websockets.ConnectionClosed:
            pass


@pytest.mark.parametrize("workers", [1, 2])
def test_a_stop_amid_room_traffic_ends_every_task(qvserve, tmp_path, workers):
    for round_ in range(3):
        marks_dir = tmp_path / str(round_)
        marks_dir.mkdir()
        srv = start(qvserve, marks_dir, "--workers", str(workers), "--blocking-threads", "2")
        asyncio.run(room_traffic_then_stop(srv, senders=2, messages=200, burst=500))
        status = srv.proc.wait(60)
        assert status == 0, srv.output.decode(errors="replace")
        assert STILL_INSIDE not in srv.output
        # Every worker's lane ran its shutdown, every room task heard its client go.
        assert marks(marks_dir, "shutdown") == ["ran"] * workers
        assert len(marks(marks_dir, "disconnects")) == 10


def timed_stop(srv):
    """SIGTERM; (exit status, seconds until the process ended)."""
    t0 = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    status = srv.proc.wait(60)
    return status, time.monotonic() - t0


# Tasks that wait on something other than their connection: a feed ends
# through its subscription, which the stop closes; a socket busy with its own
# work finishes it; a view is cancelled within the lane's budget.

TOPOLOGIES = pytest.mark.parametrize("apps,workers", [(MOUNTS, 1), (SINGLE, 1), (MOUNTS, 2)],
                                     ids=["mounts", "single", "mounts-workers-2"])


def start_serving(qvserve, marks_dir, apps, workers):
    flags = ("--workers", str(workers)) if workers > 1 else ()
    srv = start(qvserve, marks_dir, *flags, apps=apps)
    # Every worker serves before the stop: each must run its shutdown.
    wait_until(lambda: srv.output.count(LOOP_LINE) == workers, timeout=60)
    return srv


@TOPOLOGIES
def test_a_push_only_socket_on_a_quiet_channel_does_not_hold_the_stop(qvserve, tmp_path, apps, workers):
    for round_ in range(3):
        marks_dir = tmp_path / str(round_)
        marks_dir.mkdir()
        srv = start_serving(qvserve, marks_dir, apps, workers)
        feeds = [RawWS(srv.port, path, timeout=60) for path in ("/a/feed", "/a/feed?bare=1")]
        for feed in feeds:
            assert feed.status == 101
            assert feed.recv_message() == (1, b"ready")
        status, took = timed_stop(srv)
        for feed in feeds:
            feed.shut()
        assert status == 0, srv.output.decode(errors="replace")
        assert STILL_INSIDE not in srv.output
        # The stop closed each subscription: its loop ended and the code
        # after it ran, with or without async with; nothing was cancelled.
        # Then the lifespan shutdown ran, long before the lane's budget.
        assert sorted(marks(marks_dir, "ended")) == ["bare closed", "feed closed"]
        assert marks(marks_dir, "shutdown") == ["ran"] * workers
        assert took < 4.5, took


@TOPOLOGIES
def test_a_socket_saving_a_message_at_the_stop_finishes_the_save(qvserve, tmp_path, apps, workers):
    srv = start_serving(qvserve, tmp_path, apps, workers)
    ws = RawWS(srv.port, "/a/save", timeout=60)
    assert ws.status == 101
    assert ws.recv_message() == (1, b"ready")
    ws.send_text("hello")
    # The stop comes while the message is being saved.
    wait_for_file(str(tmp_path / "saving"))
    status, _ = timed_stop(srv)
    ws.shut()
    assert status == 0, srv.output.decode(errors="replace")
    assert STILL_INSIDE not in srv.output
    # The save completed, then the task took its disconnect and ended by
    # itself; every worker's shutdown ran after it.
    assert marks(tmp_path, "saves") == ["saved:hello", "disconnect"]
    assert marks(tmp_path, "shutdown") == ["ran"] * workers


def test_a_view_awaiting_a_long_poll_is_cancelled_at_the_stop(qvserve, tmp_path):
    srv = start(qvserve, tmp_path)
    poller, answer = in_background(srv.port, "/a/poll")
    wait_for_file(str(tmp_path / "polling"))
    feed = RawWS(srv.port, "/a/feed", timeout=60)
    assert feed.recv_message() == (1, b"ready")
    signalled = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    # The poll holds the drain for its 5 s, but the stop closed the feed's
    # connection at once: its subscription closes then, and the feed ends
    # through its loop long before the drain does (its 5 s disconnect grace
    # would end it only as the drain ends, by cancellation).
    wait_until(lambda: marks(tmp_path, "ended"), timeout=60)
    assert time.monotonic() - signalled < 3.0
    assert marks(tmp_path, "ended") == ["feed closed"]
    status = srv.proc.wait(60)
    feed.shut()
    assert status == 0
    poller.join(60)
    assert isinstance(answer["r"], OSError)
    # The drain's 5 s, then the lane's budget; the view's finally ran and
    # the application's shutdown after it. Nobody was there to answer.
    assert marks(tmp_path, "ended") == ["feed closed", "cancelled"]
    assert marks(tmp_path, "shutdown") == ["ran"]
    assert STILL_INSIDE not in srv.output
    assert b"raised" not in srv.output


def test_a_view_stuck_in_a_blocking_call_is_named_at_the_stop(qvserve, tmp_path):
    srv = start(qvserve, tmp_path)
    blocker, _ = block_lane(srv.port, tmp_path)
    status = srv.stop()
    (tmp_path / "release").touch()
    blocker.join(60)
    assert status == 0
    # No cancellation reaches a thread inside time.sleep: it is left behind.
    assert (b"qvserve: 1 handler thread(s) still inside the application 5 s after the drain; "
            b"exiting without them\n") in srv.output
    assert marks(tmp_path, "shutdown") == []
