"""A WSGI application for the serving-thread tests. /sleep?S keeps its loop
busy for S seconds (time.sleep gives the interpreter to the others); the
attribute `fragile` can be resolved once and never again, so every serving
thread that builds its own handler from it fails."""
import os
import time

import view_gates


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    if path == "/sleep":
        time.sleep(float(environ.get("QUERY_STRING") or "1"))
    elif path == "/hold":
        # Holds its loop until the test opens the gate: ?started&until.
        started, _, until = environ.get("QUERY_STRING", "").partition("&")
        view_gates.mark(started)
        view_gates.wait_for(until)
    body = f"{path} pid={os.getpid()}".encode()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]


_fragile_lookups = 0


def __getattr__(name):
    global _fragile_lookups
    if name == "fragile":
        _fragile_lookups += 1
        if _fragile_lookups == 1:
            return application
        raise AttributeError("fragile is gone after the first lookup")
    raise AttributeError(name)
