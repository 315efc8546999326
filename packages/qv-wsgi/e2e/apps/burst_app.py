"""A bare ASGI application whose subscribers must see every frame of a burst.

HTTP routes:
  /sub?c=CH&q=N   subscribes to CH (max_queue N), writes "ready <pid>" once it
                  is subscribed, then one line per frame: "<id> <payload>";
                  the payload "end" ends the response
  /pub?c=CH&n=N&size=S  publishes N frames "<i>:<padding to S bytes>" on CH
                  in one run, without yielding, then "end"; answers the count
WebSocket route:
  /room?c=CH      a chat room: subscribes to CH (max_queue 10000) and sends
                  each frame's payload as text; publishes every text the
                  client sends
"""
import asyncio
import os
from urllib.parse import parse_qs

# A subscriber that hears nothing for this long ends its answer: a guard
# against a hang when frames are lost, never reached when they arrive.
QUIET_S = float(os.environ.get("BURST_QUIET_S", "30"))


def _query(scope):
    return {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}


async def _sub(scope, send, q):
    qv = scope["state"]["qv"]
    sub = qv.subscribe(q.get("c", "b"), max_queue=int(q.get("q", "20000")))
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"ready %d\n" % os.getpid(), "more_body": True})
    try:
        while True:
            try:
                event_id, payload = await asyncio.wait_for(sub.__anext__(), QUIET_S)
            except asyncio.TimeoutError:
                break
            if payload == b"end":
                break
            await send({"type": "http.response.body", "more_body": True,
                        "body": b"%d %s\n" % (event_id, payload.split(b":", 1)[0])})
    finally:
        await sub.aclose()
    await send({"type": "http.response.body", "body": b"done\n"})


async def _pub(scope, send, q):
    qv = scope["state"]["qv"]
    channel = q.get("c", "b")
    n = int(q.get("n", "1"))
    size = int(q.get("size", "16"))
    for i in range(n):
        head = b"%d:" % i
        qv.publish(channel, head + b"x" * max(0, size - len(head)))
    qv.publish(channel, b"end")
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"%d" % n})


async def _room(scope, receive, send, q):
    qv = scope["state"]["qv"]
    channel = q.get("c", "room")
    await receive()
    sub = qv.subscribe(channel, max_queue=10000)
    await send({"type": "websocket.accept"})

    async def forward():
        async for _event_id, payload in sub:
            await send({"type": "websocket.send", "text": payload.decode()})

    forwarding = asyncio.ensure_future(forward())
    try:
        while True:
            msg = await receive()
            if msg["type"] == "websocket.disconnect":
                return
            if msg.get("text") is not None:
                qv.publish(channel, msg["text"])
    finally:
        forwarding.cancel()
        await sub.aclose()


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            msg = await receive()
            if msg["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif msg["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    q = _query(scope)
    if scope["type"] == "websocket":
        await _room(scope, receive, send, q)
    elif scope["path"] == "/sub":
        await _sub(scope, send, q)
    elif scope["path"] == "/pub":
        await _pub(scope, send, q)
    else:
        await send({"type": "http.response.start", "status": 404, "headers": []})
        await send({"type": "http.response.body", "body": b"no route"})
