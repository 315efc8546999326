"""--threads N of 2 or more: serving threads in one process. This machine's
CPython keeps the GIL, so the real program refuses with one exact line and
status 78 before it even resolves the application."""
import pytest

from qvserve_e2e import APPS, free_port, qv_env, run_qvserve


def _refusal(n):
    import sys
    v = sys.version_info  # the tests run on the interpreter qvserve embeds
    return (f"qv-wsgi: QV_THREADS={n} requires free-threaded CPython (3.13t+ with the GIL "
            f"disabled); running {v[0]}.{v[1]}.{v[2]} and this is not a free-threaded build. "
            f"Use QV_WORKERS for prefork on this interpreter.\n").encode()


@pytest.mark.parametrize("args,env,n", [
    (["--threads", "4", "plain_app"], {}, 4),
    (["plain_app"], {"QV_THREADS": "3"}, 3),
    # The interpreter is asked first: no resolution, no realtime refusal.
    (["--threads", "2", "no_such_module"], {}, 2),
    (["--threads", "2", "broken_app"], {}, 2),
    (["--threads", "2", "--realtime", "asgi_app"], {}, 2),
    (["--threads", "2", "--mount", "/=plain_app", "--mount", "/a=asgi_app"], {}, 2),
])
def test_a_gil_interpreter_refuses_serving_threads(args, env, n):
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()),
                               "--app-dir", str(APPS), *args], env=qv_env(**env))
    assert (status, out) == (78, _refusal(n))


def test_flag_checks_still_come_first():
    status, out = run_qvserve(["--port", str(free_port()), "--app-dir", "/nonexistent/d",
                               "--threads", "2", "plain_app"])
    assert (status, out) == (1, b"qvserve: app dir does not exist: /nonexistent/d\n")
