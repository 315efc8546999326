"""One 4 MiB body shared by every answer to /shared (so the server's own
copies show in its resident size), a 4 MiB body built afresh for each
answer to /fresh, the count of references to the shared one at /refs, and
a small answer anywhere else; `application` is WSGI, `asgi` ASGI."""
import sys

BODY = b"s" * (4 << 20)


def _answer(path):
    if path == "/shared":
        return BODY
    if path == "/fresh":
        return bytes(range(256)) * (len(BODY) // 256)
    if path == "/refs":
        return str(sys.getrefcount(BODY)).encode()
    return b"ok"


def application(environ, start_response):
    body = _answer(environ.get("PATH_INFO", "/"))
    start_response("200 OK", [("Content-Type", "application/octet-stream"), ("Content-Length", str(len(body)))])
    return [body]


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        return
    body = _answer(scope["path"])
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/octet-stream"),
                            (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
