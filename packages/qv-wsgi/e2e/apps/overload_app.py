"""A WSGI application for the overload tests. QV_TEST_DIR names a directory:
/gate blocks until the file "open" exists there, /hit?name=N appends N to
the file "seen" there; /sleep?s=S sleeps, anything else answers at once.

`once` is an application that only the main thread can build: looking the
attribute up anywhere else raises, as some applications do when built twice."""
import os
import threading
import time
from urllib.parse import parse_qs


def _dir():
    return os.environ.get("QV_TEST_DIR", ".")


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    q = {k: v[0] for k, v in parse_qs(environ.get("QUERY_STRING", "")).items()}
    if path == "/gate":
        gate = os.path.join(_dir(), "open")
        while not os.path.exists(gate):
            time.sleep(0.01)
    elif path == "/hit":
        with open(os.path.join(_dir(), "seen"), "a") as f:
            f.write(q.get("name", "") + "\n")
    elif path == "/sleep":
        time.sleep(float(q.get("s", "1")))
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [path.encode()]


def __getattr__(name):
    if name == "once":
        if threading.current_thread() is not threading.main_thread():
            raise RuntimeError("this application can be built on the main thread only")
        return application
    raise AttributeError(name)
