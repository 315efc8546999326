"""Real Flask, Django and Starlette applications through the bridge module."""
import sys
import types

import pytest

from qvbridge_harness import call, header, make_environ, new_bridge

flask = pytest.importorskip("flask")
django = pytest.importorskip("django")
starlette = pytest.importorskip("starlette")


def install(app, forced="auto", lifespan=True, stream_capable=False):
    ns = new_bridge()
    kind = ns["set_app"](app, forced, lifespan)
    if stream_capable:
        ns["set_stream_capable"](True)
    return ns, kind


# --- Flask ----------------------------------------------------------------------

@pytest.fixture
def flask_app():
    app = flask.Flask("qvtest_flask")
    app.closed = []

    @app.route("/hello")
    def hello():
        r = flask.request
        return flask.jsonify(name=r.args.get("name"), x_name=r.headers.get("X-Name"),
                             path=r.path, script_root=r.script_root,
                             remote=r.remote_addr)

    @app.route("/caf\u00e9")
    def cafe():
        return "unicode route"

    @app.route("/echo", methods=["POST"])
    def echo():
        data = flask.request.get_data()
        return flask.Response(data[::-1], mimetype="application/octet-stream")

    @app.route("/stream")
    def stream():
        def gen():
            yield "one,"
            yield "two,"
            yield "three"
        resp = flask.Response(flask.stream_with_context(gen()), mimetype="text/plain")
        resp.call_on_close(lambda: app.closed.append("stream"))
        return resp

    @app.route("/fixed")
    def fixed():
        resp = flask.Response("0123456789", mimetype="text/plain")
        resp.call_on_close(lambda: app.closed.append("fixed"))
        return resp

    @app.route("/boom")
    def boom():
        raise ValueError("view exploded")

    return app


def test_flask_is_detected_as_wsgi(flask_app):
    assert new_bridge()["_detect"](flask_app) == "wsgi"
    assert install(flask_app)[1] == "wsgi"


def test_flask_sees_query_headers_and_peer(flask_app):
    ns, _ = install(flask_app)
    status, headers, body, streamed = call(
        ns, path=b"/hello", query=b"name=qv%20serve", headers=[(b"x-name", b"\xe9t\xe9")])
    assert status == "200 OK"
    assert flask.json.loads(body) == {"name": "qv serve", "x_name": "\u00e9t\u00e9", "path": "/hello",
                                      "script_root": "", "remote": "127.0.0.1"}
    assert header(headers, "content-length") == str(len(body))


def test_flask_decodes_a_utf8_path_from_the_tunnel(flask_app):
    ns, _ = install(flask_app)
    assert call(ns, path=b"/caf\xc3\xa9")[:3:2] == ("200 OK", b"unicode route")


def test_flask_under_a_mount_prefix(flask_app):
    ns, _ = install(flask_app)
    status, _, body, _ = call(ns, path=b"/api/hello", script_name="/api")
    assert status == "200 OK"
    data = flask.json.loads(body)
    assert (data["path"], data["script_root"]) == ("/hello", "/api")


@pytest.mark.parametrize("length_header", [True, False])
def test_flask_reads_the_whole_body_with_or_without_a_length(flask_app, length_header):
    # A chunked upload reaches the application without CONTENT_LENGTH; the
    # body is complete, and wsgi.input_terminated says so.
    payload = bytes(range(256)) * 40
    headers = [(b"content-type", b"application/octet-stream")]
    if length_header:
        headers.append((b"content-length", str(len(payload)).encode()))
    else:
        headers.append((b"transfer-encoding", b"chunked"))
    ns, _ = install(flask_app)
    status, _, body, _ = call(ns, body=payload, method=b"POST", path=b"/echo", headers=headers)
    assert status == "200 OK"
    assert body == payload[::-1]


def test_flask_streamed_response(flask_app):
    ns, _ = install(flask_app, stream_capable=True)
    result = ns["run"](make_environ(path=b"/stream"), b"")
    assert result[0] == "200 OK" and result[2:] == (b"", True)
    assert header(result[1], "content-length") is None
    assert ns["wsgi_stream_next"]() == b"one,"
    assert flask_app.closed == []
    assert ns["wsgi_stream_next"]() == b"two,"
    assert ns["wsgi_stream_next"]() == b"three"
    assert ns["wsgi_stream_next"]() == b""
    ns["wsgi_stream_close"]()
    assert flask_app.closed == ["stream"]


def test_flask_sized_response_stays_buffered_and_is_closed(flask_app):
    ns, _ = install(flask_app, stream_capable=True)
    assert call(ns, path=b"/fixed")[2:] == (b"0123456789", False)
    assert flask_app.closed == ["fixed"]


def test_flask_streamed_route_on_a_loop_bridge_is_buffered(flask_app):
    ns, _ = install(flask_app)
    assert call(ns, path=b"/stream")[2:] == (b"one,two,three", False)
    assert flask_app.closed == ["stream"]


def test_flask_head_keeps_its_content_length_with_an_empty_body(flask_app):
    ns, _ = install(flask_app, stream_capable=True)
    status, headers, body, streamed = call(ns, method=b"HEAD", path=b"/fixed")
    assert (status, body, streamed) == ("200 OK", b"", False)
    assert header(headers, "content-length") == "10"


def test_flask_errors(flask_app):
    ns, _ = install(flask_app)
    assert call(ns, path=b"/boom")[0] == "500 INTERNAL SERVER ERROR"
    assert call(ns, path=b"/nowhere")[0] == "404 NOT FOUND"
    flask_app.config["PROPAGATE_EXCEPTIONS"] = True
    with pytest.raises(ValueError, match="view exploded"):
        call(ns, path=b"/boom")


# --- Django -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def django_apps():
    from django.conf import settings
    from django.http import HttpResponse, JsonResponse, StreamingHttpResponse
    from django.urls import path

    def echo(request):
        return JsonResponse({
            "method": request.method, "path": request.path, "path_info": request.path_info,
            "x_name": request.META.get("HTTP_X_NAME"), "q": request.GET.get("q"),
            "body": request.body.decode("latin-1"), "ctype": request.META.get("CONTENT_TYPE"),
            "has_proxy": "HTTP_PROXY" in request.META,
        })

    def stream(request):
        return StreamingHttpResponse((part for part in (b"alpha-", b"beta-", b"gamma")),
                                     content_type="text/plain")

    def plain(request):
        return HttpResponse(b"plain body", content_type="text/plain")

    def boom(request):
        raise ValueError("django view exploded")

    urls = types.ModuleType("qvtest_django_urls")
    urls.urlpatterns = [path("echo", echo), path("stream", stream), path("plain", plain),
                        path("boom", boom)]
    sys.modules[urls.__name__] = urls
    if not settings.configured:
        settings.configure(DEBUG=False, SECRET_KEY="qvtest-not-secret", ALLOWED_HOSTS=["*"],
                           ROOT_URLCONF=urls.__name__, MIDDLEWARE=[], INSTALLED_APPS=[],
                           DATABASES={}, USE_TZ=True)
    django.setup()
    from django.core.asgi import get_asgi_application
    from django.core.wsgi import get_wsgi_application
    return get_wsgi_application(), get_asgi_application()


@pytest.fixture
def finished():
    from django.core.signals import request_finished
    seen = []

    def receiver(sender, **kwargs):
        seen.append(True)
    request_finished.connect(receiver)
    yield seen
    request_finished.disconnect(receiver)


def test_django_objects_are_detected(django_apps):
    wsgi_app, asgi_app = django_apps
    ns = new_bridge()
    assert ns["_detect"](wsgi_app) == "wsgi"
    assert ns["_detect"](asgi_app) == "asgi"


def test_django_wsgi_environ_and_body(django_apps, finished):
    ns, kind = install(django_apps[0])
    assert kind == "wsgi"
    status, headers, body, streamed = call(
        ns, body=b"k=v\xe9", method=b"POST", path=b"/app/echo", query=b"q=1", script_name="/app",
        headers=[(b"content-type", b"application/x-www-form-urlencoded"),
                 (b"content-length", b"4"), (b"x-name", b"\xe9t\xe9"), (b"proxy", b"x")])
    assert (status, streamed) == ("200 OK", False)
    import json
    assert json.loads(body) == {"method": "POST", "path": "/app/echo", "path_info": "/echo",
                                "x_name": "\u00e9t\u00e9", "q": "1", "body": "k=v\u00e9",
                                "ctype": "application/x-www-form-urlencoded", "has_proxy": False}
    # close() of the response is what ends a Django request.
    assert finished == [True]


def test_django_streaming_response_streams_and_closes_last(django_apps, finished):
    ns, _ = install(django_apps[0], stream_capable=True)
    result = ns["run"](make_environ(path=b"/stream"), b"")
    assert result[0] == "200 OK" and result[2:] == (b"", True)
    assert ns["wsgi_stream_next"]() == b"alpha-"
    assert finished == []
    assert ns["wsgi_stream_next"]() == b"beta-"
    assert ns["wsgi_stream_next"]() == b"gamma"
    assert ns["wsgi_stream_next"]() == b""
    assert finished == []
    ns["wsgi_stream_close"]()
    assert finished == [True]


def test_django_plain_response_is_buffered_even_on_a_capable_bridge(django_apps, finished):
    ns, _ = install(django_apps[0], stream_capable=True)
    status, headers, body, streamed = call(ns, path=b"/plain")
    assert (status, body, streamed) == ("200 OK", b"plain body", False)
    assert finished == [True]


def test_django_errors_are_answered_by_django(django_apps):
    ns, _ = install(django_apps[0])
    assert call(ns, path=b"/boom")[0] == "500 Internal Server Error"
    assert call(ns, path=b"/missing")[0] == "404 Not Found"


def test_django_asgi_through_the_buffered_road(django_apps, capfd):
    ns, kind = install(django_apps[1])
    assert kind == "asgi"
    try:
        # Django 3.2 refuses the lifespan scope: printed, and served without.
        out = capfd.readouterr().out
        assert out.startswith("qvserve: ASGI lifespan startup raised: ValueError: ")
        assert out.count("\n") == 1
        assert ns["_lifespan_ok"] is False
        status, headers, body = ns["run"](make_environ(
            method=b"POST", path=b"/echo", query=b"q=2",
            headers=[(b"content-type", b"text/plain"), (b"x-name", b"\xe9")]), b"payload")
        assert status == "200 OK"
        assert ("Content-Type", "application/json") in headers
        import json
        data = json.loads(body)
        assert (data["body"], data["q"], data["x_name"], data["ctype"]) == \
            ("payload", "2", "\u00e9", "text/plain")
        status, _, body = ns["run"](make_environ(path=b"/stream"), b"")
        assert (status, body) == ("200 OK", b"alpha-beta-gamma")
    finally:
        ns["lifespan_shutdown"]()


# --- Starlette -----------------------------------------------------------------------

@pytest.fixture
def starlette_app():
    import contextlib

    from starlette.applications import Starlette
    from starlette.middleware import Middleware
    from starlette.middleware.base import BaseHTTPMiddleware
    from starlette.responses import JSONResponse, PlainTextResponse, StreamingResponse
    from starlette.routing import Route

    events = []

    @contextlib.asynccontextmanager
    async def lifespan(app):
        events.append("startup")
        yield {"pool": "ready"}
        events.append("shutdown")

    async def info(request):
        body = await request.body()
        return JSONResponse({
            "pool": request.state.pool, "client": list(request.client) if request.client else None,
            "path": request.url.path, "root_path": request.scope["root_path"],
            "query": request.query_params.get("q"), "x_name": request.headers.get("x-name"),
            "body": body.decode("latin-1"),
        })

    async def stream(request):
        async def gen():
            for i in range(5):
                yield ("chunk%d;" % i).encode()
        return StreamingResponse(gen(), media_type="text/plain")

    async def boom(request):
        raise ValueError("starlette view exploded")

    class Tag(BaseHTTPMiddleware):
        async def dispatch(self, request, call_next):
            response = await call_next(request)
            response.headers["x-tag"] = "\u00e9"
            return response

    app = Starlette(routes=[Route("/info", info, methods=["GET", "POST"]), Route("/stream", stream),
                            Route("/boom", boom)],
                    middleware=[Middleware(Tag)], lifespan=lifespan)
    app.events = events
    return app


def test_starlette_is_detected_and_runs_its_lifespan(starlette_app):
    ns, kind = install(starlette_app)
    assert kind == "asgi"
    assert starlette_app.events == ["startup"]
    assert ns["_lifespan_ok"] is True
    assert ns["_lifespan_state"]["pool"] == "ready"
    ns["lifespan_shutdown"]()
    assert starlette_app.events == ["startup", "shutdown"]


def test_starlette_request_sees_scope_and_lifespan_state(starlette_app):
    ns, _ = install(starlette_app)
    try:
        status, headers, body = ns["run"](make_environ(
            method=b"POST", path=b"/info", query=b"q=%C3%A9", peer=(b"10.1.2.3", 4242),
            headers=[(b"x-name", b"\xe9t\xe9"), (b"content-length", b"3")]), b"abc")
        assert status == "200 OK"
        import json
        assert json.loads(body) == {"pool": "ready", "client": ["10.1.2.3", 4242], "path": "/info",
                                    "root_path": "", "query": "\u00e9", "x_name": "\u00e9t\u00e9",
                                    "body": "abc"}
        # A header value set as text by the middleware comes back as that text.
        assert ("x-tag", "\u00e9") in headers
        assert ("content-length", str(len(body))) in headers
    finally:
        ns["lifespan_shutdown"]()


def test_starlette_streaming_response_through_middleware_is_complete(starlette_app):
    ns, _ = install(starlette_app)
    try:
        for _ in range(3):
            status, headers, body = ns["run"](make_environ(path=b"/stream"), b"")
            assert (status, body) == ("200 OK", b"chunk0;chunk1;chunk2;chunk3;chunk4;")
    finally:
        ns["lifespan_shutdown"]()


def test_starlette_errors(starlette_app):
    ns, _ = install(starlette_app)
    try:
        assert ns["run"](make_environ(path=b"/missing"), b"")[0] == "404 Not Found"
        with pytest.raises(ValueError, match="starlette view exploded"):
            ns["run"](make_environ(path=b"/boom"), b"")
        # Still serving afterwards.
        assert ns["run"](make_environ(path=b"/stream"), b"")[0] == "200 OK"
    finally:
        ns["lifespan_shutdown"]()
