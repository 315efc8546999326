"""An ASGI application for the inverted mode: lifespan lines, a slow path
that is still in flight when SIGTERM comes, and a path that raises."""
import asyncio

import view_gates


async def application(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            m = await receive()
            if m["type"] == "lifespan.startup":
                print("lifespan startup", flush=True)
                await send({"type": "lifespan.startup.complete"})
            elif m["type"] == "lifespan.shutdown":
                print("lifespan shutdown", flush=True)
                await send({"type": "lifespan.shutdown.complete"})
                return
    path = scope["path"]
    if path == "/slow":
        started = scope["query_string"].decode().partition("started=")[2]
        if started:
            view_gates.mark(started)
        await asyncio.sleep(1.5)
    if path == "/stream":
        # More than the credit windows hold: the frames wait on the loop
        # that runs on this same thread.
        await send({"type": "http.response.start", "status": 200, "headers": []})
        for i in range(40):
            await send({"type": "http.response.body", "body": bytes([65 + i % 26]) * 20000,
                        "more_body": True})
        await send({"type": "http.response.body", "body": b"end"})
        return
    if path == "/boom":
        raise RuntimeError("boom")
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": ("inv " + path).encode()})
