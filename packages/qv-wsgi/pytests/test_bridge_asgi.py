"""Buffered ASGI and the lifespan protocol of the bridge module."""
import asyncio
import gc
import sys

import pytest

from qvbridge_harness import make_environ, new_bridge


@pytest.fixture(params=["uvloop", "asyncio"])
def loop_kind(request, monkeypatch):
    if request.param == "asyncio":
        # An import of uvloop now fails, so the bridge falls back.
        monkeypatch.setitem(sys.modules, "uvloop", None)
    else:
        pytest.importorskip("uvloop")
    return request.param


@pytest.fixture
def bridges(loop_kind):
    made = []

    def make(app, forced="auto", lifespan=True):
        ns = new_bridge()
        made.append(ns)
        assert ns["set_app"](app, forced, lifespan) == "asgi"
        return ns
    yield make
    for ns in made:
        ns["lifespan_shutdown"]()


def run(ns, body=b"", **environ_args):
    return ns["run"](make_environ(**environ_args), body)


class LifespanApp:
    """Answers the lifespan as told and records everything it saw."""

    def __init__(self, startup="complete", message="db down"):
        self.startup = startup
        self.message = message
        self.events = []
        self.scopes = []

    async def __call__(self, scope, receive, send):
        self.scopes.append(scope)
        if scope["type"] == "lifespan":
            msg = await receive()
            self.events.append(msg["type"])
            if self.startup == "raise":
                raise ValueError("lifespan not supported here")
            if self.startup == "return":
                return
            if self.startup == "failed":
                await send({"type": "lifespan.startup.failed", "message": self.message})
                await receive()
                return
            scope["state"]["db"] = "connected"
            await send({"type": "lifespan.startup.complete"})
            msg = await receive()
            self.events.append(msg["type"])
            await send({"type": "lifespan.shutdown.complete"})
            self.events.append("returned")
            return
        scope["state"]["per_request"] = True
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": scope["state"]["db"].encode()})


# --- lifespan -------------------------------------------------------------------

def test_lifespan_start_state_and_shutdown(bridges, loop_kind):
    app = LifespanApp()
    ns = bridges(app)
    assert ns["_lifespan_ok"] is True
    assert app.events == ["lifespan.startup"]
    lifespan_scope = app.scopes[0]
    assert lifespan_scope["asgi"] == {"version": "3.0", "spec_version": "2.0"}
    assert lifespan_scope["state"] is ns["_lifespan_state"]
    assert "qv" in lifespan_scope["state"]
    assert lifespan_scope["state"]["qv"].active is False
    if loop_kind == "uvloop":
        assert type(ns["_loop"]).__module__.startswith("uvloop")
    else:
        assert isinstance(ns["_loop"], asyncio.BaseEventLoop)

    status, headers, body = run(ns)
    assert (status, body) == ("200 OK", b"connected")
    # Request additions never leak back into the lifespan state.
    assert "per_request" not in ns["_lifespan_state"]
    assert app.scopes[1]["state"] is not ns["_lifespan_state"]

    ns["lifespan_shutdown"]()
    assert app.events == ["lifespan.startup", "lifespan.shutdown", "returned"]
    assert ns["_loop"].is_closed()
    ns["lifespan_shutdown"]()
    with pytest.raises(RuntimeError, match="closed"):
        run(ns)


def test_lifespan_startup_failed_fails_construction(loop_kind):
    ns = new_bridge()
    with pytest.raises(RuntimeError) as info:
        ns["set_app"](LifespanApp(startup="failed"), "auto", True)
    assert str(info.value) == "ASGI lifespan startup failed: db down"
    # The lifespan task is not left pending on a loop nobody will run.
    assert ns["_loop"].is_closed()
    ns["lifespan_shutdown"]()


def test_lifespan_startup_failed_without_message(loop_kind):
    async def app(scope, receive, send):
        await receive()
        await send({"type": "lifespan.startup.failed"})

    with pytest.raises(RuntimeError) as info:
        new_bridge()["set_app"](app, "auto", True)
    assert str(info.value) == "ASGI lifespan startup failed: "


def test_lifespan_that_raises_is_printed_and_treated_as_unsupported(bridges, capfd):
    app = LifespanApp(startup="raise")
    ns = bridges(app)
    assert ns["_lifespan_ok"] is False
    out = capfd.readouterr().out
    assert out == "qvserve: ASGI lifespan startup raised: ValueError: lifespan not supported here\n"
    ns["lifespan_shutdown"]()
    assert app.events == ["lifespan.startup"]


def test_multiline_lifespan_error_is_one_line(bridges, capfd):
    async def app(scope, receive, send):
        raise RuntimeError("first\nsecond")

    bridges(app)
    assert capfd.readouterr().out == "qvserve: ASGI lifespan startup raised: RuntimeError: first second\n"


def test_lifespan_that_returns_without_answering_is_silent(bridges, capfd):
    app = LifespanApp(startup="return")
    ns = bridges(app)
    assert ns["_lifespan_ok"] is False
    assert capfd.readouterr().out == ""


def test_no_lifespan_when_not_asked(bridges):
    app = LifespanApp()
    ns = bridges(app, lifespan=False)
    assert app.scopes == []
    assert "qv" in ns["_lifespan_state"]
    assert ns["_loop"] is not None
    ns["lifespan_shutdown"]()
    assert ns["_loop"].is_closed()
    assert app.scopes == []


def test_lifespan_that_ignores_shutdown_is_cancelled(bridges):
    cancelled = []

    async def app(scope, receive, send):
        await receive()
        await send({"type": "lifespan.startup.complete"})
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    ns = bridges(app)
    ns["_LIFESPAN_SHUTDOWN_WAIT"] = 0.01
    ns["lifespan_shutdown"]()
    assert cancelled == [True]
    assert ns["_loop"].is_closed()


def test_lifespan_shutdown_on_wsgi_namespace_does_nothing():
    ns = new_bridge()
    ns["set_app"](lambda e, s: [])
    ns["lifespan_shutdown"]()
    ns["lifespan_shutdown"]()
    assert ns["_loop"] is None


# --- scope ------------------------------------------------------------------------

def scope_of(ns_factory, **environ_args):
    seen = []

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            return
        seen.append((scope, await receive()))
        await send({"type": "http.response.start", "status": 204})
        await send({"type": "http.response.body"})

    ns = ns_factory(app)
    body = environ_args.pop("body", b"")
    assert run(ns, body=body, **environ_args) == ("204 No Content", [], b"")
    return seen[0]


def test_scope_from_environ(bridges):
    scope, first = scope_of(
        bridges, body=b"hello", method=b"POST", path=b"/api/caf\xc3\xa9/x", query=b"q=%C3%A9&x=\xe9",
        script_name="/api", protocol=b"HTTP/1.0",
        headers=[(b"content-type", b"application/json"), (b"x-token", b"\xe9t\xe9"),
                 (b"x_token", b"spoof"), (b"content-length", b"5"), (b"accept", b"*/*")])
    assert first == {"type": "http.request", "body": b"hello", "more_body": False}
    assert scope["type"] == "http"
    assert scope["asgi"] == {"version": "3.0", "spec_version": "2.3"}
    assert scope["http_version"] == "1.0"
    assert scope["method"] == "POST"
    assert scope["scheme"] == "http"
    assert scope["path"] == "/api/caf\u00e9/x"
    assert scope["raw_path"] == b"/api/caf\xc3\xa9/x"
    assert scope["root_path"] == "/api"
    assert scope["query_string"] == b"q=%C3%A9&x=\xe9"
    assert scope["headers"] == [(b"content-type", b"application/json"), (b"x-token", b"\xe9t\xe9"),
                                (b"content-length", b"5"), (b"accept", b"*/*")]
    assert scope["client"] == ("127.0.0.1", 50123)
    assert scope["server"] == ("127.0.0.1", 8000)
    assert set(scope["state"]) == {"qv"}


def test_scope_without_peer_and_with_bad_port(bridges):
    scope, _ = scope_of(bridges, peer=None, server_port="abc")
    assert scope["client"] is None
    assert scope["server"] == ("127.0.0.1", 0)
    assert scope["path"] == "/"
    assert scope["root_path"] == ""


def test_non_ascii_mount_root_path_is_the_head_of_path(bridges):
    scope, _ = scope_of(bridges, path="/caf\u00e9/x".encode(), script_name="/caf\u00e9")
    assert scope["root_path"] == "/caf\u00e9"
    assert scope["path"] == "/caf\u00e9/x"
    assert scope["raw_path"] == b"/caf\xc3\xa9/x"


def test_invalid_utf8_path_is_replaced_in_path_and_kept_in_raw_path(bridges):
    scope, _ = scope_of(bridges, path=b"/\xff")
    assert scope["path"] == "/\ufffd"
    assert scope["raw_path"] == b"/\xff"


# --- responses ----------------------------------------------------------------------

def responder(*messages):
    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            return
        for m in messages:
            await send(m)
    return app


def test_buffered_response_joins_chunks_and_decodes_headers_latin1(bridges):
    ns = bridges(responder(
        {"type": "http.response.start", "status": 200,
         "headers": [(b"content-type", b"text/plain"), (b"x-name", b"\xe9t\xe9"),
                     (b"set-cookie", b"a=1"), (b"set-cookie", b"b=2")]},
        {"type": "http.response.body", "body": b"abc", "more_body": True},
        {"type": "http.response.body", "body": bytearray(b"defg")}))
    status, headers, body = run(ns)
    assert status == "200 OK"
    assert headers == [("content-type", "text/plain"), ("x-name", "\u00e9t\u00e9"),
                       ("set-cookie", "a=1"), ("set-cookie", "b=2")]
    assert body == b"abcdefg"
    # The namespace outlives the request: it must not keep the body.
    assert not any(r is ns for r in gc.get_referrers(body))
    assert all(type(k) is str and type(v) is str for k, v in headers)


@pytest.mark.parametrize("code,text", [(299, "299 "), (404, "404 Not Found"),
                                       (599, "599 "), (201, "201 Created")])
def test_status_text_comes_from_the_standard_table(bridges, code, text):
    ns = bridges(responder({"type": "http.response.start", "status": code},
                           {"type": "http.response.body", "body": b""}))
    assert run(ns)[0] == text


def test_body_cap_is_inclusive(bridges):
    cap = 16 * 1024 * 1024
    exact = bridges(responder({"type": "http.response.start", "status": 200},
                              {"type": "http.response.body", "body": b"x" * (cap - 1), "more_body": True},
                              {"type": "http.response.body", "body": b"y"}))
    assert len(run(exact)[2]) == cap
    over = bridges(responder({"type": "http.response.start", "status": 200},
                             {"type": "http.response.body", "body": b"x" * cap, "more_body": True},
                             {"type": "http.response.body", "body": b"y"}))
    with pytest.raises(RuntimeError) as info:
        run(over)
    assert str(info.value) == "ASGI response body exceeded the buffered bridge cap (16777216 bytes)"


def test_endless_stream_fails_after_the_grace(bridges):
    clock = [100.0]
    sent = []

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            return
        await send({"type": "http.response.start", "status": 200})
        for i in range(100):
            sent.append(i)
            await send({"type": "http.response.body", "body": b"data: %d\n\n" % i, "more_body": True})
            clock[0] += 1.0

    ns = bridges(app)
    ns["_now"] = lambda: clock[0]
    with pytest.raises(RuntimeError) as info:
        run(ns)
    assert str(info.value) == (
        "ASGI streaming response did not complete within 10s -- infinite streams (SSE/EventStream)"
        " are not supported by the buffered ASGI bridge; see docs/WSGI_VS_ASGI.md section 8")
    # Deadline at 110: the chunk sent at 110 passes, the one at 111 fails.
    assert sent[-1] == 11


def test_a_long_stream_that_finishes_is_accepted(bridges):
    clock = [0.0]

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            return
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"a", "more_body": True})
        clock[0] += 3600
        await send({"type": "http.response.body", "body": b"b"})

    ns = bridges(app)
    ns["_now"] = lambda: clock[0]
    assert run(ns)[2] == b"ab"


def test_app_racing_receive_against_its_stream_completes(bridges):
    events = []

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            return
        await receive()

        async def watch():
            msg = await receive()
            events.append(msg["type"])

        watcher = asyncio.ensure_future(watch())
        await send({"type": "http.response.start", "status": 200})
        for piece in (b"one ", b"two ", b"three"):
            await send({"type": "http.response.body", "body": piece, "more_body": True})
            await asyncio.sleep(0)
        assert not watcher.done()
        await send({"type": "http.response.body", "body": b""})
        watcher.cancel()
        await asyncio.gather(watcher, return_exceptions=True)

    ns = bridges(app)
    assert run(ns)[2] == b"one two three"
    assert events == []


def test_waiting_for_disconnect_after_the_response_ends(bridges):
    seen = []

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            return
        await receive()
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"done"})
        # Bounded, so a regression fails instead of hanging the run.
        seen.append((await asyncio.wait_for(receive(), 30))["type"])

    assert run(bridges(app))[2] == b"done"
    assert seen == ["http.disconnect"]


async def _no_start(scope, receive, send):
    if scope["type"] == "lifespan":
        return
    await send({"type": "http.response.body", "body": b"x"})


async def _raises(scope, receive, send):
    if scope["type"] == "lifespan":
        return
    raise KeyError("app exploded")


def _msgs(*messages):
    return responder(*messages)


@pytest.mark.parametrize("app,exc,text", [
    (_no_start, RuntimeError, "ASGI application completed without sending http.response.start"),
    (_raises, KeyError, "app exploded"),
    (_msgs({"type": "http.response.start", "status": "abc"}), ValueError, "invalid literal"),
    (_msgs({"type": "http.response.start", "status": 200},
           {"type": "http.response.body", "body": "text"}), TypeError, "must be bytes, not str"),
    (_msgs({"type": "http.response.start", "status": 200},
           {"type": "http.response.body", "body": 5}), TypeError, "must be bytes, not int"),
    (_msgs({"type": "http.response.start", "status": 200, "headers": [(b"x", 1)]},
           {"type": "http.response.body", "body": b""}), TypeError, "must be bytes, not int"),
    (_msgs({"type": "http.response.start", "status": 200, "headers": [b"xy"]},
           {"type": "http.response.body", "body": b""}), TypeError, "must be bytes, not int"),
    (_msgs({"type": "http.response.start", "status": 200, "headers": [(b"a", b"b", b"c")]},
           {"type": "http.response.body", "body": b""}), ValueError, "too many values"),
    (_msgs({"type": "http.response.start", "status": 200, "headers": 5}), TypeError, ""),
])
def test_failing_or_garbage_applications_raise(bridges, app, exc, text):
    ns = bridges(app)
    with pytest.raises(exc, match=text):
        run(ns)
    # The namespace keeps serving after a failed request.
    ns["set_app"](responder({"type": "http.response.start", "status": 200},
                            {"type": "http.response.body", "body": b"ok"}), "asgi", False)
    assert run(ns)[2] == b"ok"


def test_unknown_message_types_are_ignored(bridges):
    ns = bridges(responder({"type": "http.response.start", "status": 200},
                           {"type": "http.response.trailers"},
                           {"type": "http.response.body", "body": b"ok"}))
    assert run(ns) == ("200 OK", [], b"ok")


def test_two_bridges_on_one_thread_keep_their_own_loops(bridges):
    a = bridges(LifespanApp())
    b = bridges(LifespanApp())
    assert a["_loop"] is not b["_loop"]
    a["lifespan_shutdown"]()
    assert run(b)[2] == b"connected"


def test_lifespan_that_raises_on_shutdown_leaves_no_trace(bridges, caplog, capfd):
    import gc

    async def app(scope, receive, send):
        await receive()
        await send({"type": "lifespan.startup.complete"})
        await receive()
        raise RuntimeError("shutdown went wrong")

    ns = bridges(app)
    ns["lifespan_shutdown"]()
    assert ns["_loop"].is_closed()
    del ns
    gc.collect()
    assert "never retrieved" not in caplog.text
    assert capfd.readouterr().out == ""


# --- executor-side pieces present in this build -----------------------------------

@pytest.mark.parametrize("server_port,expected", [("8000", 8000), ("abc", 0), ("", 0)])
def test_set_scope_base(server_port, expected):
    ns = new_bridge()
    ns["set_scope_base"]("0.0.0.0", server_port, "/api")
    assert ns["_root_path"] == "/api"
    assert ns["_scope_base"] == {"type": "http", "asgi": {"version": "3.0", "spec_version": "2.3"},
                                 "scheme": "http", "root_path": "/api",
                                 "server": ("0.0.0.0", expected), "client": None}


def test_set_port_stores_the_port():
    ns = new_bridge()
    port = object()
    ns["set_port"](port)
    assert ns["_port"] is port


def test_run_forever_inverted_needs_an_application():
    ns = new_bridge()
    with pytest.raises(RuntimeError, match="run_forever_inverted: no ASGI application installed"):
        ns["run_forever_inverted"](5)


class FakeInvertedPort:
    """Stands in for the native port: stops on the third pass."""

    def __init__(self):
        self.calls = []

    def pass_(self):
        self.calls.append("pass")
        return self.calls.count("pass") >= 3

    def flush(self):
        self.calls.append("flush")

    def draining(self):
        return True


def test_inverted_loop_passes_on_readiness_flushes_and_stops(bridges):
    import os

    async def app(scope, receive, send):
        pass
    ns = bridges(app, lifespan=False)
    port = FakeInvertedPort()
    ns["set_port"](port)
    r, w = os.pipe()
    try:
        # A readable descriptor stands in for the kqueue: every iteration
        # passes; a flush follows a pass that did not stop.
        os.write(w, b"x")
        ns["run_forever_inverted"](r)
    finally:
        os.close(r)
        os.close(w)
    assert port.calls.count("pass") == 3
    assert port.calls[:2] == ["pass", "flush"]
    assert port.calls[-1] == "pass"
