"""Answers for the connection-close tests (WSGI `application`, ASGI `app`):
`/sleep?S` holds the request S seconds (`/sleep?S&PATH` first marks the
file PATH), `/big?N` (WSGI) answers N bytes, anything else a short text."""
import time

import view_gates


def _sleep_args(query):
    seconds, _, started = query.partition("&")
    if started:
        view_gates.mark(started)
    return float(seconds or 1)


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    query = environ.get("QUERY_STRING", "")
    if path == "/sleep":
        time.sleep(_sleep_args(query))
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
        await asyncio.sleep(_sleep_args(query))
        body = b"slept"
    else:
        body = b"ok"
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})
