"""A Starlette application served unchanged."""
import asyncio

from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.exceptions import HTTPException
from starlette.responses import JSONResponse, PlainTextResponse, StreamingResponse
from starlette.routing import Route

DONE = []


async def items(request):
    return JSONResponse({"id": int(request.path_params["item_id"]), "q": request.query_params.get("q")})


async def form(request):
    data = await request.form()
    upload = data.get("file")
    content = await upload.read() if upload is not None and hasattr(upload, "read") else b""
    return JSONResponse({"name": data.get("name"), "file": getattr(upload, "filename", None),
                         "size": len(content)})


async def stream(request):
    async def gen():
        for i in range(5):
            yield ("line %d\n" % i).encode()
            await asyncio.sleep(0.01)
    return StreamingResponse(gen(), media_type="text/plain")


async def later(value):
    DONE.append(value)


async def background(request):
    return PlainTextResponse("queued", background=BackgroundTask(later, request.query_params["v"]))


async def done(request):
    return JSONResponse(DONE)


async def teapot(request):
    raise HTTPException(status_code=418, detail="short and stout")


async def crash(request):
    raise RuntimeError("boom")


async def handle_teapot(request, exc):
    return JSONResponse({"handled": exc.detail}, status_code=exc.status_code)


app = Starlette(routes=[
    Route("/items/{item_id:int}", items),
    Route("/form", form, methods=["POST"]),
    Route("/stream", stream),
    Route("/bg", background),
    Route("/done", done),
    Route("/teapot", teapot),
    Route("/crash", crash),
], exception_handlers={HTTPException: handle_teapot})
