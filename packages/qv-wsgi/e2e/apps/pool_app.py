"""A WSGI callable for the blocking-pool tests: slow, raising, stuck and
generated bodies, and a background thread of the application's own."""
import os
import threading
import time
from urllib.parse import parse_qs

import view_gates

_ticks = 0


def _count():
    global _ticks
    while True:
        time.sleep(0.01)
        _ticks += 1


threading.Thread(target=_count, daemon=True).start()


class Body:
    """An iterable that records its close() in the file named by `mark`."""

    def __init__(self, pieces, mark=None, raise_after=None):
        self.pieces, self.mark, self.raise_after = pieces, mark, raise_after

    def __iter__(self):
        for i, piece in enumerate(self.pieces):
            if self.raise_after is not None and i == self.raise_after:
                raise RuntimeError("generator broke after its head")
            yield piece

    def close(self):
        if self.mark:
            with open(self.mark, "w") as f:
                f.write("closed")


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    q = {k: v[0] for k, v in parse_qs(environ.get("QUERY_STRING", "")).items()}
    text = [("Content-Type", "text/plain")]
    if path == "/sleep":
        # With `started` it marks that it runs; with `until` it waits for
        # the test to open its gate instead of sleeping.
        if "started" in q:
            view_gates.mark(q["started"])
        if "until" in q:
            view_gates.wait_for(q["until"])
        else:
            time.sleep(float(q.get("s", "1")))
        start_response("200 OK", text)
        return [b"slept"]
    if path == "/boom":
        raise RuntimeError("view failed")
    if path == "/ticks":
        start_response("200 OK", text)
        return [str(_ticks).encode()]
    if path == "/gen":
        # Pieces of varied sizes whose bytes say where they belong.
        n, size = int(q.get("n", "8")), int(q.get("size", "100000"))
        pieces = [bytes([65 + i % 26]) * (size + i * 777) for i in range(n)]
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return Body(pieces, q.get("mark"), int(q["raise"]) if "raise" in q else None)
    if path == "/pid":
        start_response("200 OK", text)
        return [str(os.getpid()).encode()]
    start_response("200 OK", text)
    return [b"Hello from the pool"]
