"""A WSGI application whose answers test what reaches the wire: headers it
receives, bodiless statuses, header names and failures."""
import json


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    query = environ.get("QUERY_STRING", "")
    if path == "/headers":
        keys = ("HTTP_X_FORWARDED_FOR", "HTTP_COOKIE", "HTTP_ACCEPT", "HTTP_X_ONCE")
        body = json.dumps({k: environ.get(k) for k in keys}).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]
    if path == "/status":
        # A framework that sizes every answer, also those without content.
        start_response(query.replace("+", " "), [("Content-Length", "4"), ("ETag", '"v1"')])
        return [b"body"]
    if path == "/name":
        names = {"space": "X Bad", "empty": "", "colon": "X:Bad"}
        start_response("200 OK", [("Content-Type", "text/plain"), (names[query], "v")])
        return [b"named"]
    if path == "/raise":
        raise ValueError("answer rules raised on purpose")
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"ok"]
