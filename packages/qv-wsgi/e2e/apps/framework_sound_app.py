"""Starlette and FastAPI shapes that once went wrong on the executor: a
WebSocket `gather` of a reader and a writer, a background task after the
response, a StreamingResponse. QV_TEST_LOG names a file that gets one
line per observed event."""
import asyncio
import os

from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.responses import PlainTextResponse
from starlette.routing import Route, WebSocketRoute


def log(line):
    path = os.environ.get("QV_TEST_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


async def gather_endpoint(ws):
    await ws.accept()

    async def reader():
        # Ends quietly when the client goes.
        async for text in ws.iter_text():
            log("read " + text)

    async def writer():
        n = 0
        while True:
            await ws.send_text("tick %d" % n)
            n += 1
            await asyncio.sleep(0.01)

    try:
        await asyncio.gather(reader(), writer())
    finally:
        log("gather ended")


async def slow_job(name):
    await asyncio.sleep(2)
    log("background done " + name)


async def background(request):
    name = request.query_params.get("name", "x")
    return PlainTextResponse("queued " + name, background=BackgroundTask(slow_job, name))


star = Starlette(routes=[WebSocketRoute("/gather", gather_endpoint), Route("/bg", background)])

try:
    from fastapi import FastAPI
    from fastapi.responses import StreamingResponse
except ImportError:  # the tests skip FastAPI then
    fast = None
else:
    fast = FastAPI()

    @fast.get("/stream")
    async def fast_stream():
        async def parts():
            for i in range(5):
                yield "line %d\n" % i
                await asyncio.sleep(0)
        return StreamingResponse(parts(), media_type="text/plain")
