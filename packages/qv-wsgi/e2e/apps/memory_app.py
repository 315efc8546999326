"""Large uploads and a large generated response, for the memory tests."""


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    if path == "/upload":
        n = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(n)
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [str(len(body)).encode()]
    if path == "/big":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return (bytes([65 + i % 26]) * 65536 for i in range(64))  # 4 MiB in pieces
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"ok"]
