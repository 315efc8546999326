"""A WSGI callable without any framework."""
import os


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    if path == "/echo":
        n = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(n)
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return [body]
    if path == "/env":
        keys = ("REQUEST_METHOD", "PATH_INFO", "QUERY_STRING", "SERVER_PROTOCOL")
        text = "\n".join(f"{k}={environ.get(k, '')}" for k in keys)
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [text.encode("latin-1")]
    if path == "/signal":
        # The server gets the signal while this request is still in its hands.
        os.kill(os.getpid(), int(environ["QUERY_STRING"]))
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"Hello, World!"]
