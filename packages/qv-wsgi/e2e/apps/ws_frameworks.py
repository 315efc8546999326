"""Starlette (`star`) and FastAPI (`fast`) WebSocket echo endpoints whose
`except WebSocketDisconnect:` clean-up is recorded and shown at /log."""
from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Route, WebSocketRoute
from starlette.websockets import WebSocketDisconnect

LOG = []


async def star_echo(ws):
    await ws.accept(subprotocol=(ws.scope["subprotocols"] or [None])[0])
    try:
        while True:
            await ws.send_text("star:" + await ws.receive_text())
    except WebSocketDisconnect as exc:
        LOG.append(["starlette", exc.code])


async def star_log(request):
    return JSONResponse(LOG)


star = Starlette(routes=[WebSocketRoute("/ws", star_echo), Route("/log", star_log)])

try:
    from fastapi import FastAPI, WebSocket
except ImportError:  # the tests skip FastAPI then
    fast = None
else:
    fast = FastAPI()

    @fast.websocket("/ws")
    async def fast_echo(ws: WebSocket):
        await ws.accept()
        try:
            while True:
                await ws.send_text("fast:" + await ws.receive_text())
        except WebSocketDisconnect as exc:
            LOG.append(["fastapi", exc.code])

    @fast.get("/log")
    async def fast_log():
        return LOG
