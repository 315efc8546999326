"""A FastAPI application served unchanged."""
import asyncio
from typing import Optional

from fastapi import BackgroundTasks, FastAPI, File, Form, HTTPException, Request, UploadFile
from fastapi.responses import JSONResponse, StreamingResponse
from pydantic import BaseModel

app = FastAPI()
DONE = []


class Item(BaseModel):
    name: str
    price: float


class Teapot(Exception):
    pass


@app.exception_handler(Teapot)
async def teapot_handler(request: Request, exc: Teapot):
    return JSONResponse({"teapot": str(exc)}, status_code=418)


@app.get("/items/{item_id}")
async def read_item(item_id: int, q: Optional[str] = None):
    return {"item_id": item_id, "q": q}


@app.post("/items")
async def create_item(item: Item):
    return {"name": item.name, "double": item.price * 2}


@app.post("/upload")
async def upload(name: str = Form(...), file: UploadFile = File(...)):
    content = await file.read()
    return {"name": name, "filename": file.filename, "size": len(content)}


@app.get("/stream")
async def stream():
    async def gen():
        for i in range(4):
            yield b"chunk%d;" % i
            await asyncio.sleep(0.01)
    return StreamingResponse(gen(), media_type="text/plain")


@app.get("/bg")
async def background(v: str, tasks: BackgroundTasks):
    tasks.add_task(DONE.append, v)
    return {"queued": v}


@app.get("/done")
async def done():
    return DONE


@app.get("/teapot")
async def teapot():
    raise Teapot("short and stout")


@app.get("/missing")
async def missing():
    raise HTTPException(status_code=404, detail="nope")
