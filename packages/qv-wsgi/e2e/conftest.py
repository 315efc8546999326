"""The `qvserve` fixture: starts servers on free loopback ports and stops each
one at the end of the test (SIGTERM, then SIGKILL when it does not stop), so a
failing test never leaves a process behind."""
import pytest

from qvserve_e2e import Server, free_port


@pytest.fixture
def qvserve():
    """start(args, cwd=None, env=None, port=None, wait=True, bind_flags=True,
    **Server keywords) -> a Server, after its banner unless `wait` is false.
    With `bind_flags` it gets --host 127.0.0.1 and --port (a free port
    unless given)."""
    started = []

    def start(args, cwd=None, env=None, port=None, wait=True, bind_flags=True, **kw):
        port = port or free_port()
        flags = ["--host", "127.0.0.1", "--port", str(port)] if bind_flags else []
        srv = Server([*flags, *args], cwd=cwd, env=env, **kw)
        srv.port = port
        started.append(srv)
        if wait:
            srv.wait_for_banner()
        return srv

    yield start
    for srv in started:
        if srv.proc.poll() is None:
            try:
                srv.stop(timeout=10)
            except AssertionError:
                pass
        srv.kill()
