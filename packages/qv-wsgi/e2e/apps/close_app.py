"""Answers for the connection-close tests (WSGI `application`, ASGI `app`):
`/sleep?S` holds the request S seconds, `/big?N` (WSGI) answers N bytes,
anything else a short text."""
import time


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    query = environ.get("QUERY_STRING", "")
    if path == "/sleep":
        time.sleep(float(query or 1))
        body = b"slept"
    elif path == "/big":
        body = b"x" * int(query or 65536)
    else:
        body = b"ok"
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]


async def app(scope, receive, send):
    """The same answers for ASGI."""
    import asyncio
    if scope["type"] != "http":
        return
    query = scope["query_string"].decode()
    if scope["path"] == "/sleep":
        await asyncio.sleep(float(query or 1))
        body = b"slept"
    else:
        body = b"ok"
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})
