"""Held SSE streams, and a publisher that floods their channel from a thread
of its own or from a forked child's asyncio loop, for the tests of
publications a full bus lane refuses."""
import os
import threading
import time
from urllib.parse import parse_qs

import view_gates

_text = [("content-type", "text/plain")]


def _flood(channel, n, size):
    """Publishes n events; how many got an event id."""
    import qvpub
    ids = 0
    for i in range(n):
        ids += qvpub.publish(channel, "data: %d %s\n\n" % (i, "x" * size)) > 0
    return ids


def _fork_flood(channel, n, size):
    # The way the forked workers of task queues and multiprocessing go: an
    # asyncio loop publishes, and the process leaves with os._exit. The
    # view waits for it, holding its loop (and so its bus lane) meanwhile.
    pid = os.fork()
    if pid:
        os.waitpid(pid, 0)
        return
    try:
        import asyncio
        import qvpub

        async def burst():
            for i in range(n):
                qvpub.publish(channel, "data: %d %s\n\n" % (i, "x" * size))

        asyncio.run(burst())
    finally:
        os._exit(0)


def app(environ, start_response):
    q = {k: v[0] for k, v in parse_qs(environ.get("QUERY_STRING", "")).items()}
    path = environ["PATH_INFO"]
    if path == "/stream":
        # A pause before the approval keeps this worker's loop from taking
        # the next connection: streams opened side by side spread over workers.
        time.sleep(float(q.get("pause", "0")))
        start_response("200 OK", [("qv-hold", "stream"), ("qv-channel", q.get("channel", "flood"))])
        return []
    if path == "/flood":
        args = (q.get("channel", "flood"), int(q.get("n", "100")), int(q.get("size", "1000")))
        threading.Thread(target=_flood, args=args, daemon=True).start()
    elif path == "/fork":
        _fork_flood(q.get("channel", "flood"), int(q.get("n", "100")), int(q.get("size", "1000")))
    elif path == "/publish":
        # Publishes from the view itself once the test opens the gate (after
        # it stopped the server, say); answers how many got an id.
        view_gates.mark(q["started"])
        view_gates.wait_for(q["until"])
        ids = _flood(q.get("channel", "flood"), int(q.get("n", "100")), int(q.get("size", "1000")))
        start_response("200 OK", _text)
        return [str(ids).encode()]
    elif path == "/gate":
        # Holds the worker's loop (no blocking threads): a busy worker, until
        # the test opens the gate. The mark names the worker it holds.
        view_gates.mark(q["started"])
        view_gates.wait_for(q["until"])
    start_response("200 OK", _text)
    return [str(os.getpid()).encode()]
