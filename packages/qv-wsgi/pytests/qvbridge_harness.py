"""Drives the bridge module the way the native host does.

The module text is executed in a fresh dict per bridge, and environs are built
like the host builds them: Latin-1 tunnel for every request value, CGI keys
for headers, "proxy" and underscore names dropped.
"""
import sys
from pathlib import Path

MODULE_DIR = Path(__file__).resolve().parents[1] / "qv_wsgi" / "bridge" / "module"


def _module_text():
    """The parts joined in parts.txt's order, the text the build embeds."""
    listing = (MODULE_DIR / "parts.txt").read_text(encoding="utf-8").splitlines()
    names = [line.strip() for line in listing]
    names = [name for name in names if name and not name.startswith("#")]
    return "".join((MODULE_DIR / name).read_text(encoding="utf-8") for name in names)


MODULE_TEXT = _module_text()


def new_bridge():
    ns = {}
    exec(MODULE_TEXT, ns)
    return ns


def base_environ(server_name="127.0.0.1", server_port="8000", script_name="",
                 multithread=False, multiprocess=False):
    return {
        "SERVER_NAME": server_name,
        "SERVER_PORT": server_port,
        # The mount prefix's UTF-8 bytes, tunnelled like PATH_INFO.
        "SCRIPT_NAME": script_name.encode("utf-8").decode("latin-1"),
        "REMOTE_ADDR": "",
        "wsgi.url_scheme": "http",
        "wsgi.version": (1, 0),
        "wsgi.errors": sys.stderr,
        "wsgi.multithread": multithread,
        "wsgi.multiprocess": multiprocess,
        "wsgi.run_once": False,
    }


def _key(name):
    out = [] if name in (b"content-type", b"content-length") else ["HTTP_"]
    for b in name:
        if b == 0x2D:
            out.append("_")
        elif 0x61 <= b <= 0x7A:
            out.append(chr(b - 32))
        else:
            out.append(chr(b))
    return "".join(out)


def make_environ(method=b"GET", path=b"/", query=b"", headers=(), peer=(b"127.0.0.1", 50123),
                 protocol=b"HTTP/1.1", script_name="", **base):
    """headers: (name, value) byte pairs, names lowercase as the parser stores them."""
    env = base_environ(script_name=script_name, **base)
    prefix_len = len(script_name.encode("utf-8"))
    path_info = path[prefix_len:] if 1 <= prefix_len <= len(path) else path
    env["REQUEST_METHOD"] = method.decode("latin-1")
    env["PATH_INFO"] = path_info.decode("latin-1")
    env["QUERY_STRING"] = query.decode("latin-1")
    env["SERVER_PROTOCOL"] = protocol.decode("latin-1")
    if peer and peer[0]:
        env["REMOTE_ADDR"] = peer[0].decode("latin-1")
        env["REMOTE_PORT"] = str(peer[1])
    for name, value in headers:
        if name == b"proxy" or b"_" in name:
            continue
        env[_key(name)] = value.decode("latin-1")
    return env


def drain(ns, result):
    """Reads a run() result to the end like a blocking-pool thread; returns
    (status, headers, body bytes, streamed)."""
    status, headers, body = result[0], result[1], result[2]
    streamed = bool(result[3]) if len(result) >= 4 else False
    if not streamed:
        return status, headers, body, False
    pieces = []
    try:
        while True:
            piece = ns["wsgi_stream_next"]()
            if piece == b"":
                break
            pieces.append(piece)
    finally:
        ns["wsgi_stream_close"]()
    return status, headers, b"".join(pieces), True


def call(ns, body=b"", **environ_args):
    return drain(ns, ns["run"](make_environ(**environ_args), body))


def header(headers, name):
    """The last value of a header, matched case-insensitively, or None."""
    found = None
    for k, v in headers:
        if k.lower() == name.lower():
            found = v
    return found
