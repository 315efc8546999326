"""The WSGI road of the bridge module, driven with hand-written applications."""
import sys

import pytest

from qvbridge_harness import call, make_environ, new_bridge


def bridge(app, stream_capable=False):
    ns = new_bridge()
    assert ns["set_app"](app, "auto", True) == "wsgi"
    if stream_capable:
        ns["set_stream_capable"](True)
    return ns


class Closing:
    """An iterable result that records close() and what was pulled."""

    def __init__(self, items, raise_at=None, streaming=None):
        self.items = list(items)
        self.raise_at = raise_at
        self.closed = 0
        self.pulled = 0
        if streaming is not None:
            self.streaming = streaming

    def __iter__(self):
        for i, item in enumerate(self.items):
            if i == self.raise_at:
                raise ValueError("generator broke at %d" % i)
            self.pulled += 1
            yield item

    def close(self):
        self.closed += 1


# --- environ ---------------------------------------------------------------

def test_environ_reaches_the_application_with_input_and_tunnel():
    seen = {}

    def app(environ, start_response):
        seen.update(environ)
        seen["body"] = environ["wsgi.input"].read()
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [b"ok"]

    ns = bridge(app)
    status, headers, body, streamed = call(
        ns, body=b"payload", method=b"POST", path=b"/api/caf\xc3\xa9", query=b"a=1&b=%20",
        headers=[(b"content-type", b"text/plain"), (b"content-length", b"7"),
                 (b"x-forwarded-for", b"10.0.0.1"), (b"proxy", b"evil"),
                 (b"x_forwarded_for", b"spoof"), (b"x-name", b"\xe9t\xe9"),
                 (b"accept-language", b"fr")],
        script_name="/api")
    assert (status, body, streamed) == ("200 OK", b"ok", False)
    assert seen["body"] == b"payload"
    assert seen["wsgi.input_terminated"] is True
    expected = {
        "REQUEST_METHOD": "POST", "SCRIPT_NAME": "/api",
        "PATH_INFO": "/caf\u00c3\u00a9", "QUERY_STRING": "a=1&b=%20",
        "SERVER_PROTOCOL": "HTTP/1.1", "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": "50123",
        "CONTENT_TYPE": "text/plain", "CONTENT_LENGTH": "7",
        "HTTP_X_FORWARDED_FOR": "10.0.0.1", "HTTP_X_NAME": "\u00e9t\u00e9",
        "HTTP_ACCEPT_LANGUAGE": "fr",
    }
    for key, value in expected.items():
        assert seen[key] == value, key
    assert "HTTP_PROXY" not in seen
    # Latin-1 tunnel: the application gets the request's own bytes back.
    assert seen["PATH_INFO"].encode("latin-1").decode("utf-8") == "/caf\u00e9"


def test_each_request_gets_its_own_input_and_environ():
    bodies = []

    def app(environ, start_response):
        bodies.append(environ["wsgi.input"].read())
        environ["mutated"] = True
        start_response("200 OK", [])
        return [b""]

    ns = bridge(app)
    env1, env2 = make_environ(), make_environ()
    ns["run"](env1, b"first")
    ns["run"](env2, b"second")
    assert bodies == [b"first", b"second"]


# --- start_response rules -----------------------------------------------------

def test_start_response_twice_without_exc_info_raises():
    def app(environ, start_response):
        start_response("200 OK", [])
        start_response("404 Not Found", [])
        return [b"x"]

    with pytest.raises(AssertionError, match=r"start_response\(\) called twice without exc_info"):
        call(bridge(app))


def test_start_response_with_exc_info_before_the_head_replaces_status_and_headers():
    def app(environ, start_response):
        start_response("200 OK", [("X-A", "1")])
        try:
            raise KeyError("boom")
        except KeyError:
            start_response("500 Oops", [("X-B", "2")], sys.exc_info())
        return [b"err"]

    assert call(bridge(app)) == ("500 Oops", [("X-B", "2")], b"err", False)


def test_start_response_with_exc_info_after_the_head_reraises():
    def app(environ, start_response):
        start_response("200 OK", [])

        def gen():
            yield b"first"
            try:
                raise KeyError("late")
            except KeyError:
                start_response("500 Oops", [], sys.exc_info())
            yield b"never"
        return gen()

    ns = bridge(app, stream_capable=True)
    result = ns["run"](make_environ(), b"")
    assert result == ("200 OK", [], b"", True)
    assert ns["wsgi_stream_next"]() == b"first"
    with pytest.raises(KeyError, match="late"):
        ns["wsgi_stream_next"]()
    ns["wsgi_stream_close"]()


def test_start_response_called_lazily_inside_the_generator_is_buffered():
    def app(environ, start_response):
        def gen():
            start_response("201 Created", [("X-Lazy", "1")])
            yield b"late"
            yield b" head"
        return gen()

    assert call(bridge(app, stream_capable=True)) == ("201 Created", [("X-Lazy", "1")], b"late head", False)


def test_never_calling_start_response_gives_500_with_the_body():
    def app(environ, start_response):
        return [b"orphan"]

    assert call(bridge(app)) == ("500 Internal Server Error", [], b"orphan", False)


def test_write_goes_before_the_returned_body():
    def app(environ, start_response):
        write = start_response("200 OK", [])
        write(b"a")

        def gen():
            write(b"b")
            yield b"c"
        return gen()

    # Buffered: the generator's own write() lands before its chunk too.
    assert call(bridge(app))[2] == b"abc"


# --- streaming ------------------------------------------------------------------

def test_generator_streams_on_a_capable_bridge():
    result = Closing([b"", b"one", b"", b"two", b"three"])

    def app(environ, start_response):
        start_response("200 OK", [("Content-Type", "text/plain")])
        return result

    ns = bridge(app, stream_capable=True)
    assert ns["run"](make_environ(), b"") == ("200 OK", [("Content-Type", "text/plain")], b"", True)
    assert ns["wsgi_stream_next"]() == b"one"
    assert ns["wsgi_stream_next"]() == b"two"
    assert result.closed == 0
    assert ns["wsgi_stream_next"]() == b"three"
    assert ns["wsgi_stream_next"]() == b""
    assert ns["wsgi_stream_next"]() == b""
    ns["wsgi_stream_close"]()
    assert result.closed == 1
    ns["wsgi_stream_close"]()
    assert result.closed == 1
    assert ns["wsgi_stream_next"]() == b""


def test_write_between_yields_goes_out_in_order():
    def app(environ, start_response):
        write = start_response("200 OK", [])
        write(b"a")

        def gen():
            yield b"b"
            write(b"c")
            yield b"d"
            write(b"e")
        return gen()

    ns = bridge(app, stream_capable=True)
    assert ns["run"](make_environ(), b"")[3] is True
    pieces = []
    while True:
        piece = ns["wsgi_stream_next"]()
        if not piece:
            break
        pieces.append(piece)
    ns["wsgi_stream_close"]()
    assert pieces == [b"ab", b"cd", b"e"]


@pytest.mark.parametrize("case", [
    dict(capable=False),
    dict(method=b"HEAD"),
    dict(headers=[("Content-Length", "6")]),
    dict(headers=[("QV-Hold", "stream"), ("qv-channel", "c")]),
    dict(status="204 No Content"),
    dict(status="304 Not Modified"),
    dict(status="101 Switching Protocols"),
    dict(status="OK 200"),
    dict(result="list"),
    dict(result="tuple"),
    dict(streaming=False),
], ids=lambda c: "-".join("%s=%s" % kv for kv in c.items()))
def test_responses_that_stay_buffered(case):
    result = Closing([b"abc", b"def"], streaming=case.get("streaming"))

    def app(environ, start_response):
        start_response(case.get("status", "200 OK"), list(case.get("headers", [])))
        if case.get("result") == "list":
            return [b"abc", b"def"]
        if case.get("result") == "tuple":
            return (b"abc", b"def")
        return result

    ns = bridge(app, stream_capable=case.get("capable", True))
    out = ns["run"](make_environ(method=case.get("method", b"GET")), b"")
    assert out[2:] == (b"abcdef", False)
    if case.get("result") is None:
        assert result.closed == 1


def test_streaming_object_that_declares_itself_streaming_streams():
    result = Closing([b"x"], streaming=True)

    def app(environ, start_response):
        start_response("200 OK", [])
        return result

    assert call(bridge(app, stream_capable=True)) == ("200 OK", [], b"x", True)
    assert result.closed == 1


def test_generator_of_empty_chunks_after_write_is_buffered():
    result = Closing([b"", b""])

    def app(environ, start_response):
        start_response("200 OK", [])(b"x")
        return result

    ns = bridge(app, stream_capable=True)
    assert ns["run"](make_environ(), b"") == ("200 OK", [], b"x", False)
    assert result.closed == 1


def test_generator_raising_before_its_first_chunk_closes_and_raises():
    result = Closing([b"", b"never"], raise_at=1)

    def app(environ, start_response):
        start_response("200 OK", [])
        return result

    ns = bridge(app, stream_capable=True)
    with pytest.raises(ValueError, match="generator broke at 1"):
        ns["run"](make_environ(), b"")
    assert result.closed == 1
    assert ns["wsgi_stream_next"]() == b""


def test_generator_raising_mid_stream_propagates_and_close_still_runs():
    result = Closing([b"one", b"two", b"three"], raise_at=2)

    def app(environ, start_response):
        start_response("200 OK", [])
        return result

    ns = bridge(app, stream_capable=True)
    assert ns["run"](make_environ(), b"")[3] is True
    assert ns["wsgi_stream_next"]() == b"one"
    assert ns["wsgi_stream_next"]() == b"two"
    with pytest.raises(ValueError, match="generator broke at 2"):
        ns["wsgi_stream_next"]()
    ns["wsgi_stream_close"]()
    assert result.closed == 1


def _answers(kind):
    def app(environ, start_response):
        write = start_response("200 OK", [])
        if kind == "one item":
            return [bytes(1 << 20)]
        if kind == "write and items":
            write(bytes(1 << 19))
            return [bytes(1 << 19)]
        if kind == "empty items after write":
            write(bytes(1 << 20))
            return Closing([b"", b""])
        return [bytes(1 << 19), bytes(1 << 19)]
    return app


@pytest.mark.parametrize("kind", ["one item", "two items", "write and items", "empty items after write"])
@pytest.mark.parametrize("capable", [False, True])
def test_a_returned_body_is_not_kept_by_the_bridge(kind, capable):
    # A pool thread's namespace lives as long as the server: a body it kept
    # would stay in memory until that thread's next request.
    import gc
    ns = bridge(_answers(kind), stream_capable=capable)
    status, headers, body, streamed = ns["run"](make_environ(), b"")
    assert (status, len(body), streamed) == ("200 OK", 1 << 20, False)
    assert not any(r is ns for r in gc.get_referrers(body))


def test_stream_close_before_any_stream_is_harmless():
    ns = bridge(lambda e, s: [b""])
    ns["wsgi_stream_close"]()
    ns["wsgi_stream_close"]()
    assert ns["wsgi_stream_next"]() == b""


def test_buffered_result_is_closed_once():
    result = Closing([b"a", b"b"])

    def app(environ, start_response):
        start_response("200 OK", [])
        return result

    assert call(bridge(app)) == ("200 OK", [], b"ab", False)
    assert result.closed == 1


def test_header_iterator_is_kept_whole_for_the_host():
    def app(environ, start_response):
        start_response("200 OK", iter([("X-A", "1")]))
        return iter([b"streamed"])

    ns = bridge(app, stream_capable=True)
    status, headers, body, streamed = call(ns)
    assert (headers, body, streamed) == ([("X-A", "1")], b"streamed", True)


# --- errors ---------------------------------------------------------------------

def _raising_app(environ, start_response):
    raise ValueError("app exploded")


def _returns_none(environ, start_response):
    start_response("200 OK", [])


def _returns_int(environ, start_response):
    start_response("200 OK", [])
    return 42


def _yields_str(environ, start_response):
    start_response("200 OK", [])
    return ["text"]


def _yields_int_gen(environ, start_response):
    start_response("200 OK", [])
    return (x for x in [5])


def _writes_str(environ, start_response):
    start_response("200 OK", [])("text")
    return []


@pytest.mark.parametrize("capable", [False, True])
@pytest.mark.parametrize("app,exc,text", [
    (_raising_app, ValueError, "app exploded"),
    (_returns_none, TypeError, ""),
    (_returns_int, TypeError, ""),
    (_yields_str, TypeError, ""),
    (_yields_int_gen, TypeError, ""),
    (_writes_str, TypeError, ""),
])
def test_applications_that_fail_or_return_garbage_raise(app, exc, text, capable):
    ns = bridge(app, stream_capable=capable)
    with pytest.raises(exc, match=text):
        call(ns)
    # The bridge stays usable after a failed request.
    ns["set_app"](lambda e, s: (s("200 OK", []), [b"fine"])[1])
    assert call(ns)[2] == b"fine"


def test_an_integer_body_item_never_becomes_nul_bytes():
    ns = bridge(_yields_int_gen, stream_capable=True)
    with pytest.raises(TypeError, match="must be bytes, not int"):
        ns["run"](make_environ(), b"")


def test_close_raising_propagates():
    class BadClose(Closing):
        def close(self):
            raise RuntimeError("close failed")

    def app(environ, start_response):
        start_response("200 OK", [])
        return BadClose([b"a"])

    with pytest.raises(RuntimeError, match="close failed"):
        call(bridge(app))


def test_run_without_an_application_is_a_clear_error():
    ns = new_bridge()
    with pytest.raises(RuntimeError, match="set_app"):
        ns["run"](make_environ(), b"")


# --- the buffered body cap ---------------------------------------------------

CAP = 16 * 1024 * 1024


def _endless(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])

    def gen():
        while True:
            yield b"x" * 65536
    return gen()


def _endless_writer(environ, start_response):
    write = start_response("200 OK", [])
    while True:
        write(b"w" * 65536)


def _writes_between_yields(environ, start_response):
    # Neither write() output nor the items pass the cap alone.
    write = start_response("200 OK", [])

    def gen():
        while True:
            write(b"w" * 65536)
            yield b"y" * 65536
    return gen()


def _exact(pieces):
    def app(environ, start_response):
        write = start_response("200 OK", [])
        if pieces[0]:
            write(b"w" * pieces[0])
        if pieces[2]:
            return iter([b"g" * pieces[1]])
        return [b"g" * pieces[1]]
    return app


@pytest.mark.parametrize("app", [_endless, _endless_writer, _writes_between_yields],
                         ids=["generator", "write", "both"])
def test_a_body_that_never_ends_stops_at_the_cap(app):
    closed = []

    def wrapped(environ, start_response):
        result = app(environ, start_response)

        class Result:
            def __iter__(self):
                return iter(result)

            def close(self):
                closed.append(True)
        return Result()

    ns = bridge(wrapped)
    with pytest.raises(RuntimeError) as err:
        call(ns)
    assert str(err.value) == "WSGI response body exceeded the buffered bridge cap (16777216 bytes)"
    assert closed == [True] or app is _endless_writer
    # The bridge serves the next request.
    ns["set_app"](lambda e, s: (s("200 OK", []), [b"fine"])[1])
    assert call(ns)[2] == b"fine"


@pytest.mark.parametrize("pieces,fits", [
    ((0, CAP, True), True),
    ((0, CAP + 1, True), False),
    ((0, CAP, False), True),
    ((0, CAP + 1, False), False),
    ((CAP - 10, 10, True), True),
    ((CAP - 10, 11, False), False),
    ((CAP + 1, 0, True), False),
])
def test_the_cap_counts_write_and_items_together_and_is_inclusive(pieces, fits):
    ns = bridge(_exact(pieces))
    if fits:
        assert len(call(ns)[2]) == CAP
    else:
        with pytest.raises(RuntimeError, match="buffered bridge cap"):
            call(ns)


def test_a_streamed_body_is_not_capped():
    # Streams go out piece by piece; only a buffered body is held whole.
    sent = []

    def app(environ, start_response):
        start_response("200 OK", [])

        def gen():
            for _ in range(20):
                yield b"s" * (1024 * 1024)
        return gen()

    ns = bridge(app, stream_capable=True)
    result = ns["run"](make_environ(), b"")
    assert result[3] is True
    while True:
        piece = ns["wsgi_stream_next"]()
        if not piece:
            break
        sent.append(len(piece))
    ns["wsgi_stream_close"]()
    assert sum(sent) == 20 * 1024 * 1024
