"""Classification of application objects and of importable specs."""
import functools
import itertools
import textwrap

import pytest

from qvbridge_harness import call, new_bridge

_counter = itertools.count()


def wsgi_function(environ, start_response):
    start_response("200 OK", [])
    return [b"wsgi"]


async def asgi_function(scope, receive, send):
    if scope["type"] == "lifespan":
        return
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"asgi"})


class AsyncCallable:
    async def __call__(self, scope, receive, send):
        await asgi_function(scope, receive, send)


class SyncCallable:
    def __call__(self, environ, start_response):
        return wsgi_function(environ, start_response)


@pytest.mark.parametrize("app,expected", [
    (wsgi_function, "wsgi"),
    (asgi_function, "asgi"),
    (functools.partial(asgi_function), "asgi"),
    (functools.partial(functools.partial(asgi_function)), "asgi"),
    (functools.partial(wsgi_function), "wsgi"),
    (AsyncCallable(), "asgi"),
    (functools.partial(AsyncCallable()), "asgi"),
    (SyncCallable(), "wsgi"),
    (lambda environ, start_response: [], "wsgi"),
])
def test_detect_classifies_by_duck_typing(app, expected):
    assert new_bridge()["_detect"](app) == expected


@pytest.mark.parametrize("obj,type_name", [(42, "int"), ("app", "str"), (None, "NoneType")])
def test_detect_refuses_what_cannot_be_called(obj, type_name):
    with pytest.raises(ValueError) as info:
        new_bridge()["_detect"](obj)
    text = str(info.value)
    assert text.startswith("the application object is not callable: expected a WSGI callable "
                           "app(environ, start_response) or an ASGI callable async "
                           "app(scope, receive, send), got ")
    assert text.endswith("got " + type_name)


def test_set_app_forced_protocol_wins():
    ns = new_bridge()
    assert ns["set_app"](asgi_function, "wsgi", True) == "wsgi"
    assert ns["_is_asgi"] is False
    assert ns["_loop"] is None
    ns2 = new_bridge()
    assert ns2["set_app"](AsyncCallable(), "auto", False) == "asgi"
    ns2["lifespan_shutdown"]()


def test_set_app_forced_asgi_on_a_wsgi_function_runs_no_lifespan(capfd):
    ns = new_bridge()
    assert ns["set_app"](wsgi_function, "asgi", True) == "asgi"
    assert ns["_lifespan_ok"] is False
    out = capfd.readouterr().out
    # Calling it with three arguments fails inside the lifespan task.
    assert out.startswith("qvserve: ASGI lifespan startup raised: TypeError: ")
    assert out.count("\n") == 1
    ns["lifespan_shutdown"]()


def test_namespaces_are_independent():
    a, b = new_bridge(), new_bridge()
    a["set_app"](wsgi_function)
    assert b["_app"] is None
    b["set_app"](lambda e, s: (s("200 OK", []), [b"other"])[1])
    assert call(a)[2] == b"wsgi"
    assert call(b)[2] == b"other"


# --- detect_spec ----------------------------------------------------------------

@pytest.fixture
def pkg(tmp_path, monkeypatch):
    """A fresh importable package; returns (name, writer of its modules)."""
    name = "qvdetectpkg%d" % next(_counter)
    root = tmp_path / name
    root.mkdir()
    (root / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))

    def write(module, source):
        (root / (module + ".py")).write_text(textwrap.dedent(source))
        return name + "." + module
    return name, write


def test_detect_spec_classifies_importable_modules(pkg):
    name, write = pkg
    ns = new_bridge()
    wsgi_mod = write("wsgi_app", """
        def application(environ, start_response):
            start_response("200 OK", [])
            return [b""]
    """)
    asgi_mod = write("asgi_app", """
        class App:
            async def __call__(self, scope, receive, send):
                pass
        app = App()
    """)
    assert ns["detect_spec"](wsgi_mod, "application") == "wsgi"
    assert ns["detect_spec"](asgi_mod, "app") == "asgi"
    # Nothing is installed by classification.
    assert ns["_app"] is None and ns["_is_asgi"] is False


def test_detect_spec_missing_module_reraises_module_not_found(pkg):
    name, _ = pkg
    ns = new_bridge()
    for missing in (name + ".missing", "qv_no_such_top_module_xyz", "qv_no_such_top_module_xyz.sub"):
        with pytest.raises(ModuleNotFoundError) as info:
            ns["detect_spec"](missing, "app")
        assert "Traceback" not in str(info.value)
        assert "No module named" in str(info.value)


def test_detect_spec_module_that_fails_to_import_carries_its_traceback(pkg):
    name, write = pkg
    ns = new_bridge()
    broken_dep = write("broken_dep", """
        import qv_dependency_that_is_not_installed
        app = None
    """)
    with pytest.raises(RuntimeError) as info:
        ns["detect_spec"](broken_dep, "app")
    text = str(info.value)
    assert text.startswith("ModuleNotFoundError: No module named "
                           "'qv_dependency_that_is_not_installed'\nTraceback (most recent call last)")
    assert info.value.__suppress_context__ is True

    crashing = write("crashing", """
        x = 1 / 0
    """)
    with pytest.raises(RuntimeError) as info:
        ns["detect_spec"](crashing, "app")
    text = str(info.value)
    assert text.startswith("ZeroDivisionError: division by zero\nTraceback (most recent call last)")
    assert "1 / 0" in text


def test_detect_spec_missing_attribute_and_uncallable_object(pkg):
    name, write = pkg
    ns = new_bridge()
    mod = write("plain", """
        app = 42
    """)
    with pytest.raises(AttributeError, match="application"):
        ns["detect_spec"](mod, "application")
    with pytest.raises(ValueError, match="got int$"):
        ns["detect_spec"](mod, "app")
