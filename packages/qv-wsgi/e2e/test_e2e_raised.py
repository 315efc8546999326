"""A raising application is answered 500 and reported on every road: a line
with the error's class and text, then its traceback."""
import http.client

import pytest

from qvserve_e2e import APPS, qv_env

APP_FILE = str(APPS / "raising_app.py").encode()
POOL = b"blocking-pool: request raised: "
LOOP = b"event loop: inline run raised: "
EXECUTOR = b"asgi-executor: request raised: "
HEADLINE = b"ValueError: view broke  forged: line\n"


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


@pytest.mark.parametrize("flags, spec, env, prefix", [
    ([], "raising_app:application", {}, POOL),
    (["--blocking-threads", "0"], "raising_app:application", {}, LOOP),
    (["--workers", "2"], "raising_app:application", {}, LOOP),
    ([], "raising_app:asgi_app", {}, EXECUTOR),
    (["--blocking-threads", "2"], "raising_app:asgi_app", {}, POOL),
    ([], "raising_app:asgi_app", {"QV_INVERTED": "1"}, EXECUTOR),
], ids=["wsgi-pool", "wsgi-loop", "wsgi-workers", "asgi-executor", "asgi-buffered-pool", "asgi-inverted"])
def test_raise_is_reported_with_class_text_and_traceback(qvserve, flags, spec, env, prefix):
    srv = qvserve(["--app-dir", str(APPS), *flags, spec], env=qv_env(**env))
    assert get(srv.port, "/boom") == (500, b"Failed to process request")
    # The traceback ends with Python's own last line (a CR there becomes a blank).
    out = srv.wait_for(b"\nValueError: view broke \nforged: line\n")
    report = out[out.index(prefix):]
    # The reporting line holds the class and the text, CR and LF flattened.
    assert report.startswith(prefix + HEADLINE + b"Traceback (most recent call last):\n")
    # The traceback starts at the application's frames and names the raise.
    frames = report.split(b"Traceback (most recent call last):\n", 1)[1]
    assert b'  File "' + APP_FILE + b'", line 6, in _below\n    raise ValueError(text)\n' in frames
    assert b"<string>" not in frames.split(APP_FILE, 1)[0]
    assert out.count(prefix) == 1
    # The server goes on.
    assert get(srv.port, "/ok") == (200, b"ok")


@pytest.mark.parametrize("flags, prefix", [([], POOL), (["--blocking-threads", "0"], LOOP)])
def test_a_factory_given_as_the_application_is_named_in_the_report(qvserve, flags, prefix):
    srv = qvserve(["--app-dir", str(APPS), *flags, "raising_app:create_app"])
    assert get(srv.port, "/")[0] == 500
    srv.wait_for(prefix + b"TypeError: create_app() takes 0 positional arguments but 2 were given\n")
