"""The `qvserve` fixture: starts servers on free loopback ports and stops each
one at the end of the test (SIGTERM, then SIGKILL when it does not stop), so a
failing test never leaves a process behind."""
import pytest

from qvserve_e2e import Server, free_port


@pytest.fixture
def qvserve():
    """start(args, cwd=None, env=None, port=None) -> a Server listening on
    127.0.0.1 (a free port unless given), after its banner."""
    started = []

    def start(args, cwd=None, env=None, port=None, wait=True):
        port = port or free_port()
        srv = Server(["--host", "127.0.0.1", "--port", str(port), *args], cwd=cwd, env=env)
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
