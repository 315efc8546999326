"""An ASGI chat room beside a WSGI publisher, for what the loop tells an
executor lane while bus publications keep its channel full.

Mount `asgi` and `wsgi` side by side (--mount /a=lane_words:asgi
--mount /w=lane_words:wsgi). The directory in LANE_WORDS_DIR holds the
marks: "shutdown" once the lifespan shutdown ran, "disconnects" with one
line per room client whose websocket.disconnect the application heard.

ASGI (/a):
  /a/room         WebSocket chat room on channel "room": sends "ready" once
                  subscribed, then each publication's payload as text;
                  publishes every text the client sends
  /a/block        blocks the lane's event loop (time.sleep, as careless
                  async code does) until the file LANE_WORDS_DIR/release
                  exists; marks LANE_WORDS_DIR/blocking first
  /a/wait         waits for its client to leave (receive() until
                  http.disconnect), marking LANE_WORDS_DIR/waiting first and
                  noting "wait" in "disconnects" once it heard it
  /a/state        {"tasks": N, "disconnects": N}
  /a/feed         WebSocket live feed on channel "quiet": sends "ready",
                  then each publication's payload, and never reads again;
                  notes in "ended" how it left, from its finally clause:
                  "feed closed" when its loop ended (code after the loop
                  ran), "feed cancelled" when it was cancelled.
                  ?bare=1 iterates a bare subscription, not one under
                  `async with`; the note then starts with "bare"
  /a/save         WebSocket that saves each text it receives (an await of
                  1.5 s, as a database write is), marking LANE_WORDS_DIR/saving
                  as each save starts; notes "saved:TEXT" in "saves" once
                  stored, "cancelled:TEXT" if a save was cut short, and
                  "disconnect" when it took its websocket.disconnect
  /a/poll         awaits a minute (a long poll), marking LANE_WORDS_DIR/polling
                  first; notes "cancelled" or "finished" in "ended" as it
                  leaves, from its finally clause
WSGI (/w):
  /w/pub?n=N&size=S&c=CH  publishes N payloads of S bytes with qvpub
"""
import asyncio
import json
import os
import sys
from urllib.parse import parse_qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_gates  # noqa: E402

DIR = os.environ.get("LANE_WORDS_DIR", "/tmp")
_disconnects = [0]


def _note(name, line):
    with open(os.path.join(DIR, name), "a") as f:
        f.write(line + "\n")


def _query(scope):
    return {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}


async def _answer(send, status, body, ctype=b"text/plain"):
    await send({"type": "http.response.start", "status": status, "headers": [(b"content-type", ctype)]})
    await send({"type": "http.response.body", "body": body})


async def _room(scope, receive, send):
    qv = scope["state"]["qv"]
    await receive()
    sub = qv.subscribe("room", max_queue=100000)
    await send({"type": "websocket.accept"})
    await send({"type": "websocket.send", "text": "ready"})

    async def forward():
        async for _event_id, payload in sub:
            await send({"type": "websocket.send", "text": payload.decode()})

    forwarding = asyncio.ensure_future(forward())
    try:
        while True:
            msg = await receive()
            if msg["type"] == "websocket.disconnect":
                _disconnects[0] += 1
                _note("disconnects", str(msg.get("code")))
                return
            if msg.get("text") is not None:
                qv.publish("room", msg["text"])
    finally:
        forwarding.cancel()
        await sub.aclose()


async def _feed(scope, receive, send):
    qv = scope["state"]["qv"]
    name = "bare" if _query(scope).get("bare") else "feed"
    await receive()
    await send({"type": "websocket.accept"})
    how = "cancelled"
    try:
        if name == "bare":
            sub = qv.subscribe("quiet")
            await send({"type": "websocket.send", "text": "ready"})
            async for _event_id, payload in sub:
                await send({"type": "websocket.send", "text": payload.decode()})
        else:
            async with qv.subscribe("quiet") as sub:
                await send({"type": "websocket.send", "text": "ready"})
                async for _event_id, payload in sub:
                    await send({"type": "websocket.send", "text": payload.decode()})
        how = "closed"
    finally:
        _note("ended", name + " " + how)


async def _save(receive, send):
    await receive()
    await send({"type": "websocket.accept"})
    await send({"type": "websocket.send", "text": "ready"})
    while True:
        msg = await receive()
        if msg["type"] == "websocket.disconnect":
            _note("saves", "disconnect")
            return
        text = msg.get("text") or ""
        view_gates.mark(os.path.join(DIR, "saving"))
        try:
            await asyncio.sleep(1.5)
        except asyncio.CancelledError:
            _note("saves", "cancelled:" + text)
            raise
        _note("saves", "saved:" + text)


async def _poll(send):
    view_gates.mark(os.path.join(DIR, "polling"))
    how = "finished"
    try:
        await asyncio.sleep(60)
    except asyncio.CancelledError:
        how = "cancelled"
        raise
    finally:
        _note("ended", how)
    await _answer(send, 200, b"polled")


async def asgi(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            msg = await receive()
            if msg["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif msg["type"] == "lifespan.shutdown":
                _note("shutdown", "ran")
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] == "websocket":
        if scope["path"].endswith("/feed"):
            await _feed(scope, receive, send)
        elif scope["path"].endswith("/save"):
            await _save(receive, send)
        else:
            await _room(scope, receive, send)
        return
    path = scope["path"]
    if path.endswith("/block"):
        view_gates.mark(os.path.join(DIR, "blocking"))
        view_gates.wait_for(os.path.join(DIR, "release"))
        await _answer(send, 200, b"unblocked")
    elif path.endswith("/wait"):
        view_gates.mark(os.path.join(DIR, "waiting"))
        while (await receive())["type"] != "http.disconnect":
            pass
        _note("disconnects", "wait")
    elif path.endswith("/poll"):
        await _poll(send)
    elif path.endswith("/state"):
        state = {"tasks": len(asyncio.all_tasks()), "disconnects": _disconnects[0]}
        await _answer(send, 200, json.dumps(state).encode(), b"application/json")
    else:
        await _answer(send, 404, b"no route")


def wsgi(environ, start_response):
    import qvpub
    q = {k: v[0] for k, v in parse_qs(environ.get("QUERY_STRING", "")).items()}
    n = int(q.get("n", "1"))
    size = int(q.get("size", "100"))
    channel = q.get("c", "room")
    for i in range(n):
        head = b"%d:" % i
        qvpub.publish(channel, head + b"x" * max(0, size - len(head)))
    start_response("200 OK", [("content-type", "text/plain")])
    return [b"%d" % n]
