"""A bare ASGI application for the executor tests. QV_TEST_LOG names a file
that gets one line per lifespan step and per observed disconnect."""
import asyncio
import json
import os
import threading

import view_gates


def log(line):
    path = os.environ.get("QV_TEST_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


async def lifespan(receive, send):
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            if os.environ.get("QV_TEST_FAIL_STARTUP"):
                await send({"type": "lifespan.startup.failed", "message": "no database"})
                return
            log("startup " + threading.current_thread().name)
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            log("shutdown")
            await send({"type": "lifespan.shutdown.complete"})
            return


async def start(send, status=200, headers=()):
    await send({"type": "http.response.start", "status": status, "headers": list(headers)})


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        return await lifespan(receive, send)
    path = scope["path"]
    query = dict(p.split("=", 1) for p in scope["query_string"].decode().split("&") if "=" in p)
    if path.endswith("/sleep"):
        if "started" in query:
            view_gates.mark(query["started"])
        await asyncio.sleep(float(query.get("s", "1")))
        await start(send)
        await send({"type": "http.response.body", "body": b"slept"})
    elif path.endswith("/echo"):
        first = await receive()
        await start(send, headers=[(b"content-type", b"application/json")])
        info = {"type": first["type"], "more_body": first["more_body"], "len": len(first["body"]),
                "sum": sum(first["body"]) % 65536, "root_path": scope["root_path"], "path": path,
                "thread": threading.current_thread().name}
        await send({"type": "http.response.body", "body": json.dumps(info).encode()})
    elif path.endswith("/raw-headers"):
        await start(send, headers=[(b"x-raw", b"caf\xc3\xa9 \xe9\x80"), (b"X-Case", b"Kept")])
        await send({"type": "http.response.body", "body": b"ok"})
    elif path.endswith("/stream"):
        size = int(query.get("n", "70000"))
        piece = int(query.get("piece", str(size)))
        await start(send, headers=[(b"content-type", b"application/octet-stream")])
        sent = 0
        while sent < size:
            n = min(piece, size - sent)
            await send({"type": "http.response.body", "body": b"s" * n, "more_body": True})
            sent += n
        await send({"type": "http.response.body", "body": b""})
    elif path.endswith("/watch"):
        # Streams until the client goes, with a watcher on receive().
        async def watch():
            await receive()
            message = await receive()
            log("watch " + message["type"])
        watcher = asyncio.ensure_future(watch())
        await start(send)
        try:
            while True:
                await send({"type": "http.response.body", "body": b"tick\n", "more_body": True})
                await asyncio.sleep(0.05)
        finally:
            await asyncio.sleep(0)
            await asyncio.wait([watcher], timeout=2)
    elif path.endswith("/raise-before"):
        raise ValueError("before the head")
    elif path.endswith("/raise-after"):
        await start(send)
        await send({"type": "http.response.body", "body": b"partial", "more_body": True})
        await asyncio.sleep(0.05)
        raise ValueError("after the head")
    elif path.endswith("/body-first"):
        await send({"type": "http.response.body", "body": b"x", "more_body": True})
    else:
        await start(send, headers=[(b"content-type", b"text/plain")])
        await send({"type": "http.response.body", "body": b"hello " + path.encode()})
