"""ASGI shapes that once went wrong on the executor: a stream whose head is
invalid, work after the response, sends to a gone WebSocket. QV_TEST_LOG
names a file that gets one line per observed event."""
import asyncio
import os


def log(line):
    path = os.environ.get("QV_TEST_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    path = scope["path"]
    query = dict(p.split("=", 1) for p in scope["query_string"].decode().split("&") if "=" in p)
    if scope["type"] == "websocket":
        return await websocket(scope, receive, send, path, query)
    if path == "/bad-head-stream":
        # A header name with a blank cannot go on the wire.
        await send({"type": "http.response.start", "status": 200, "headers": [(b"bad name", b"v")]})
        try:
            while True:
                await send({"type": "http.response.body", "body": b"A-SECRET" * 512, "more_body": True})
                await asyncio.sleep(0.001)
        finally:
            log("bad-head-stream ended")
    elif path == "/big":
        n = int(query.get("n", "65536"))
        await send({"type": "http.response.start", "status": 200, "headers": []})
        piece = b"b" * 32768
        while n > 0:
            await send({"type": "http.response.body", "body": piece[:n], "more_body": True})
            n -= len(piece)
        await send({"type": "http.response.body", "body": b""})
    elif path == "/tight":
        # One-byte chunks with no await between them but the sends.
        await send({"type": "http.response.start", "status": 200, "headers": []})
        for i in range(int(query.get("n", "2000"))):
            await send({"type": "http.response.body", "body": b"%d" % (i % 10), "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/await-disconnect":
        # Waits for its client to leave, as a long poll does; says when it
        # waits, so that a test leaves only then.
        await receive()
        log("await-disconnect " + query.get("tag", "") + " waiting")
        message = await receive()
        log("await-disconnect " + query.get("tag", "") + " " + message["type"])
        if query.get("then") == "answer":
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send({"type": "http.response.body", "body": b"too late"})
    elif path == "/stream":
        n = int(query.get("n", "3"))
        await send({"type": "http.response.start", "status": 200, "headers": []})
        for i in range(n):
            await send({"type": "http.response.body", "body": b"part%d;" % i, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    else:
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"hello " + path.encode()})


async def websocket(scope, receive, send, path, query):
    await receive()
    if path == "/refuse":
        # Returns without answering the handshake.
        return
    if path == "/send-first":
        try:
            await send({"type": "websocket.send", "text": "too early"})
        except RuntimeError as exc:
            log("send-first " + str(exc))
        return
    await send({"type": "websocket.accept"})
    if path == "/linger":
        # Never reads: its disconnect waits out the grace.
        log("linger accepted")
        await asyncio.sleep(3600)
    if path == "/echo":
        while True:
            message = await receive()
            if message["type"] == "websocket.disconnect":
                return
            await send({"type": "websocket.send", "text": message.get("text") or ""})
    if path == "/push":
        # Pushes without ever reading, and with no await besides the send.
        n = 0
        try:
            while True:
                await send({"type": "websocket.send", "text": "push %d" % n})
                n += 1
        except OSError as exc:
            log("push ended " + type(exc).__name__)
