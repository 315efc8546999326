"""A WSGI application that tells which worker process answered and can be
made to crash, to be slow (and say which worker is) or to ignore SIGTERM,
for the supervisor tests."""
import ctypes
import os
import time
from urllib.parse import parse_qs


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    query = environ.get("QUERY_STRING", "")
    if path == "/crash":
        os._exit(int(query or "3"))
    if path == "/slow":
        time.sleep(int(query or "20") / 1000)
    if path == "/mark":
        # Leaves a file named by the worker's pid in `dir`, then takes `ms`.
        q = parse_qs(query)
        open(os.path.join(q["dir"][0], str(os.getpid())), "w").close()
        time.sleep(int(q["ms"][0]) / 1000)
    if path == "/ignore-term":
        # SIG_IGN through the C library: the worker no longer stops on SIGTERM.
        libc = ctypes.CDLL(None)
        libc.signal.restype = ctypes.c_void_p
        libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
        libc.signal(15, 1)
    body = f"pid={os.getpid()}".encode()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]
