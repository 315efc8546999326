"""End to end: a fast burst of publications reaches every ASGI subscriber
whose queue holds it, on one process and across workers: the loop keeps
what an executor lane cannot take yet instead of dropping it."""
import asyncio
import http.client
import re

import pytest
import websockets

from qvserve_e2e import APPS

SUBSCRIBERS = 6


def subscribe(port, channel):
    """An open /sub stream, after its "ready <pid>" line; (response, pid)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("GET", f"/sub?c={channel}&q=20000")
    resp = conn.getresponse()
    assert resp.status == 200
    line = resp.readline()
    assert line.startswith(b"ready "), line
    return resp, int(line.split()[1])


def subscribers_on_every_worker(port, channel, workers):
    """SUBSCRIBERS streams, at least one in each worker process."""
    subs = []
    for _ in range(200):
        resp, pid = subscribe(port, channel)
        pids = {p for _, p in subs}
        # Keeps the newcomer unless it would crowd out a worker still missing.
        if len(subs) < SUBSCRIBERS - (workers - len(pids | {pid})) or pid not in pids:
            subs.append((resp, pid))
        else:
            resp.close()
        if len(subs) >= SUBSCRIBERS and len({p for _, p in subs}) == workers:
            return [r for r, _ in subs]
    pytest.fail(f"subscribers reached only the workers {sorted({p for _, p in subs})}")


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("count,size", [(1100, 1024), (3000, 10)])
def test_every_asgi_subscriber_gets_every_frame_of_a_burst(qvserve, workers, count, size):
    srv = qvserve(["--app-dir", str(APPS), "--workers", str(workers), "burst_app:app"])
    channel = f"b{count}"
    subs = subscribers_on_every_worker(srv.port, channel, workers)
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
    conn.request("GET", f"/pub?c={channel}&n={count}&size={size}")
    assert conn.getresponse().read() == str(count).encode()
    for resp in subs:
        lines = resp.read().splitlines()
        assert lines[-1] == b"done"
        got = [int(line.split()[1]) for line in lines[:-1]]
        assert got == list(range(count)), f"{len(got)} of {count} arrived"
        ids = [int(line.split()[0]) for line in lines[:-1]]
        assert ids == sorted(ids)
    assert not re.search(rb"executor lane \d+ has \d+ bytes", srv.output)


async def chat_room(port, clients, messages):
    uri = f"ws://127.0.0.1:{port}/room?c=room"
    sockets = [await websockets.connect(uri, max_queue=None) for _ in range(clients)]
    try:
        # Every client hears a first message before the burst: then every
        # room is subscribed.
        for i, ws in enumerate(sockets):
            await ws.send(f"hello-{i}")
            heard = set()
            while f"hello-{i}" not in heard:
                heard.add(await asyncio.wait_for(ws.recv(), 60))
        burst = [f"m-{i}" for i in range(messages)]
        for text in burst:
            await sockets[0].send(text)

        async def hear(ws):
            got = []
            while len(got) < messages:
                text = await asyncio.wait_for(ws.recv(), 60)
                if text.startswith("m-"):
                    got.append(text)
            return got

        for got in await asyncio.gather(*(hear(ws) for ws in sockets), return_exceptions=True):
            assert got == burst, got if isinstance(got, Exception) else f"{len(got)} of {messages}"
    finally:
        for ws in sockets:
            await ws.close()


@pytest.mark.parametrize("workers", [1, 2])
def test_a_chat_room_hears_every_message_of_a_fast_sender(qvserve, workers):
    srv = qvserve(["--app-dir", str(APPS), "--workers", str(workers), "burst_app:app"])
    asyncio.run(chat_room(srv.port, 20, 2000))
