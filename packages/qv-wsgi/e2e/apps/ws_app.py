"""A bare ASGI application with WebSocket routes for the end-to-end tests.

WebSocket routes:
  /echo       accepts (choosing the first offered subprotocol, adding a
              header), echoes text and bytes; the text "close CODE REASON"
              closes with that code and reason, "return" returns with the
              socket open, "big N" sends N bytes back in one message
  /reject     closes before accepting
  /early      sends before accepting, then accepts and reports the error
  /late       closes, then sends, then reports through /stats
  /flood?n=N  sends N MiB as 64 KiB binary messages, counting them
  /slow       accepts and reads only while /release has been called
  /unanswered neither accepts nor refuses: waits for the client to leave
  /sub?c=CH   subscribes to channel CH and forwards each frame as text
              (q=N: max_queue; hold=1: only after the client sends a message)
HTTP routes:
  /stats      JSON of what the socket tasks recorded
  /release    lets /slow read on
  /publish?c=CH&d=DATA  publishes DATA (or n=N bytes) on CH, answers the id
"""
import asyncio
import json
from urllib.parse import parse_qs

STATS = {"flood_sent": 0, "flood_done": False, "slow_read": 0, "late_error": None,
         "disconnects": [], "subscribed": 0, "unanswered": 0}
RELEASE = []


def _query(scope):
    return {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}


async def _http(scope, receive, send):
    path = scope["path"][len(scope["root_path"]):]
    q = _query(scope)
    if path == "/stats":
        body = json.dumps(STATS).encode()
    elif path == "/release":
        RELEASE.append(True)
        for ev in list(_waiters):
            ev.set()
        body = b"released"
    elif path == "/publish":
        qv = scope["state"]["qv"]
        try:
            data = q.get("d") or "x" * int(q.get("n", "0"))
            body = json.dumps({"id": qv.publish(q.get("c", ""), data)}).encode()
        except ValueError as e:
            body = json.dumps({"error": str(e)}).encode()
    else:
        body = b"asgi " + path.encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})


_waiters = set()


async def _until_released():
    while not RELEASE:
        ev = asyncio.Event()
        _waiters.add(ev)
        try:
            await ev.wait()
        finally:
            _waiters.discard(ev)


async def echo(scope, receive, send):
    await receive()
    offered = scope["subprotocols"]
    await send({"type": "websocket.accept", "subprotocol": offered[0] if offered else None,
                "headers": [(b"x-ws-app", b"echo")]})
    while True:
        msg = await receive()
        if msg["type"] == "websocket.disconnect":
            STATS["disconnects"].append(msg["code"])
            return
        text = msg.get("text")
        if text is not None and text.startswith("close "):
            _, code, reason = text.split(" ", 2)
            await send({"type": "websocket.close", "code": int(code), "reason": reason})
            return
        if text == "return":
            return
        if text is not None and text.startswith("big "):
            n = int(text.split()[1])
            await send({"type": "websocket.send", "bytes": bytes(range(256)) * (n // 256) + b"\x00" * (n % 256)})
            continue
        await send({"type": "websocket.send", "text": text, "bytes": msg.get("bytes")})


async def reject(scope, receive, send):
    await receive()
    await send({"type": "websocket.close"})


async def early(scope, receive, send):
    await receive()
    try:
        await send({"type": "websocket.send", "text": "too early"})
        error = None
    except RuntimeError as e:
        error = str(e)
    await send({"type": "websocket.accept"})
    await send({"type": "websocket.send", "text": "error: " + str(error)})
    await receive()


async def late(scope, receive, send):
    await receive()
    await send({"type": "websocket.accept"})
    await send({"type": "websocket.close", "code": 1000})
    try:
        await send({"type": "websocket.send", "text": "too late"})
    except RuntimeError as e:
        STATS["late_error"] = str(e)


async def flood(scope, receive, send):
    await receive()
    await send({"type": "websocket.accept"})
    n = int(_query(scope).get("n", "100"))
    piece = b"\xab" * 65536
    for _ in range(n * 16):
        await send({"type": "websocket.send", "bytes": piece})
        STATS["flood_sent"] += 1
    STATS["flood_done"] = True
    await send({"type": "websocket.close", "code": 1000})


async def slow(scope, receive, send):
    await receive()
    await send({"type": "websocket.accept"})
    await _until_released()
    total = 0
    while True:
        msg = await receive()
        if msg["type"] == "websocket.disconnect":
            return
        total += len(msg.get("bytes") or b"")
        STATS["slow_read"] = total
        if msg.get("text") == "done":
            await send({"type": "websocket.send", "text": str(total)})


async def sub(scope, receive, send):
    await receive()
    await send({"type": "websocket.accept"})
    channel = _query(scope).get("c", "news")
    async with scope["state"]["qv"].subscribe(channel, max_queue=int(_query(scope).get("q", "256"))) as s:
        STATS["subscribed"] += 1
        if _query(scope).get("hold"):
            # Reads nothing of the subscription until the client says "go";
            # meanwhile /stats shows the newest queued id.
            async def watch():
                while True:
                    queued = list(s._q._queue)
                    STATS["newest_queued"] = queued[-1][0] if queued else None
                    await asyncio.sleep(0.01)
            watcher = asyncio.ensure_future(watch())
            await receive()
            watcher.cancel()
        reader = asyncio.ensure_future(receive())
        try:
            while True:
                nxt = asyncio.ensure_future(s.__anext__())
                done, _ = await asyncio.wait({reader, nxt}, return_when=asyncio.FIRST_COMPLETED)
                if reader in done:
                    nxt.cancel()
                    return
                event_id, payload = nxt.result()
                await send({"type": "websocket.send", "text": "%d %s" % (event_id, payload.decode())})
        finally:
            reader.cancel()


async def unanswered(scope, receive, send):
    await receive()
    STATS["unanswered"] += 1
    msg = await receive()
    STATS["disconnects"].append(msg["code"])


ROUTES = {"/echo": echo, "/reject": reject, "/early": early, "/late": late, "/flood": flood,
          "/slow": slow, "/sub": sub, "/unanswered": unanswered}


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            msg = await receive()
            if msg["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            else:
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] == "http":
        return await _http(scope, receive, send)
    route = ROUTES.get(scope["path"][len(scope["root_path"]):] or "/")
    if route is None:
        await receive()
        await send({"type": "websocket.close"})
        return
    await route(scope, receive, send)
