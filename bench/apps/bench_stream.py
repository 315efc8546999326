"""A WSGI view whose body is a generator (a streamed, chunked answer) at
/gen, and a plain answer anywhere else, for bench/idle_streams.sh."""


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    if environ.get("PATH_INFO") == "/gen":
        return (b"piece %d\n" % i for i in range(3))
    return [b"Hello, World!"]
