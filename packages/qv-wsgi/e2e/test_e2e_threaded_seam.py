"""Serving threads (--threads N) run through the test build of the program,
which is told that the interpreter is free-threaded with the GIL off. On this
machine's CPython the threads then take turns on the interpreter; what is
checked is the topology: one loop per thread, the relay of the stop, the
joins, the report lines, x-thread and the exit statuses."""
import http.client
import json
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from qvserve_e2e import APPS, QVSERVE_BIN, Server, free_port, qv_env, run_qvserve, wait_for_file

SEAM_BIN = str(Path(QVSERVE_BIN).with_name("qvserve_seam"))
GIL_OFF = {"QV_TEST_FREE_THREADING": "off"}


def seam(args, env=None):
    port = free_port()
    srv = Server(["--host", "127.0.0.1", "--port", str(port), "--app-dir", str(APPS), *args],
                 env=qv_env(**GIL_OFF, **(env or {})), program=SEAM_BIN)
    srv.port = port
    return srv


@pytest.fixture
def started():
    servers = []
    yield servers
    for srv in servers:
        srv.kill()


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("x-thread"), r.read()
    finally:
        c.close()


def wait_count(srv, needle, n, timeout=60):
    """Waits until `needle` occurs n times in the output."""
    deadline = time.monotonic() + timeout
    while srv.output.count(needle) < n:
        if srv.proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"{needle!r} not seen {n} times:\n" + srv.output.decode())
        time.sleep(0.05)
    return srv.output


def wait_serving(srv, n):
    """Until every serving thread's loop accepts: the loops print their start
    line after the thread said it is serving."""
    wait_count(srv, b"Event loop started (kqueue, max_connections=1024)\n", n)
    out = srv.output
    assert f"threaded: {n} loops on 127.0.0.1:{srv.port}\n".encode() in out
    for i in range(n):
        assert f"thread[{i}] serving\n".encode() in out
    return out


def banner(served, port, n, suffix=""):
    return (f"\U0001f525 qvserve: {served} on http://127.0.0.1:{port} (protocol=wsgi "
            f"threads={n}){suffix}\n").encode()


def test_each_loop_serves_and_the_stop_is_relayed_to_every_thread(started, tmp_path):
    srv = seam(["--threads", "2", "threads_app"])
    started.append(srv)
    out = wait_serving(srv, 2)
    assert out.startswith(banner("threads_app:application", srv.port, 2))
    # While one loop is inside /sleep, a second request must be taken by the
    # other loop: each serving thread accepts on its own.
    slow = {}
    started, gate = tmp_path / "started", tmp_path / "open"
    t = threading.Thread(target=lambda: slow.update(r=get(srv.port, f"/hold?{started}&{gate}")))
    t.start()
    try:
        wait_for_file(started)
        fast = get(srv.port, "/fast")
    finally:
        gate.touch()
    t.join(30)
    assert slow["r"][0] == 200 and fast[0] == 200
    assert {slow["r"][1], fast[1]} == {"0", "1"}, (slow, fast)
    assert fast[2] == f"/fast pid={srv.proc.pid}".encode()
    for _ in range(6):
        status, xt, _ = get(srv.port, "/")
        assert status == 200 and xt in ("0", "1")
    assert srv.stop() == 0
    assert srv.output.endswith(b"thread[0] exited cleanly\nthread[1] exited cleanly\n"), srv.output


def test_pool_threads_of_each_serving_thread_stamp_their_own_index(started):
    srv = seam(["--threads", "2", "--blocking-threads", "3", "threads_app"])
    started.append(srv)
    out = wait_serving(srv, 2)
    assert out.startswith(banner("threads_app:application", srv.port, 2, " blocking-threads=3"))
    seen = set()
    for _ in range(8):
        status, xt, _ = get(srv.port, "/")
        assert status == 200
        seen.add(xt)
    assert seen <= {"0", "1", "2"}, seen
    assert srv.stop() == 0
    assert srv.output.endswith(b"thread[0] exited cleanly\nthread[1] exited cleanly\n")


def test_every_wsgi_lane_gets_a_pool_thread(started):
    # One configured pool thread but two WSGI mounts: each serving thread
    # still gives each lane a reader, so neither mount's clients wait.
    srv = seam(["--threads", "2", "--blocking-threads", "1", "--mount", "/=threads_app",
                "--mount", "/b=plain_app"])
    started.append(srv)
    out = wait_serving(srv, 2)
    assert out.startswith(f"\U0001f525 qvserve: /=threads_app:application,/b=plain_app:application "
                          f"on http://127.0.0.1:{srv.port} (protocol=wsgi threads=2) "
                          f"blocking-threads=2\n".encode())
    assert get(srv.port, "/x")[2] == f"/x pid={srv.proc.pid}".encode()
    assert get(srv.port, "/b/")[2] == b"Hello, World!"
    assert srv.stop() == 0


def test_threads_whose_handler_cannot_be_built_make_the_process_fail(started):
    srv = seam(["--threads", "2", "threads_app:fragile"])
    started.append(srv)
    wait_count(srv, b"] raised: ", 2)
    out = srv.output
    for i in range(2):
        assert f"thread[{i}] raised: fragile is gone after the first lookup\n".encode() in out
    assert b"serving\n" not in out
    assert srv.stop() == 1
    assert srv.output.endswith(b"thread[0] did not exit cleanly\nthread[1] did not exit cleanly\n")


def test_bus_has_one_lane_per_serving_thread(started, tmp_path):
    probe = tmp_path / "probe.json"
    srv = seam(["--threads", "3", "envprobe"], env={"PROBE_OUT": str(probe)})
    started.append(srv)
    wait_serving(srv, 3)
    seen = json.loads(probe.read_text())
    assert len(seen["bus"].split(",")) == 3 and all(seen["bus_are_sockets"])
    assert srv.stop(signal.SIGINT) == 0


@pytest.mark.parametrize("args,status,line", [
    (["--threads", "2", "no_such_module"], 1,
     b"qvserve: could not load no_such_module:application from " + str(APPS).encode()
     + b": No module named 'no_such_module' (tried "),
    (["--threads", "2", "--realtime", "asgi_app"], 1,
     b"qvserve: --realtime requires a WSGI application: "),
])
def test_load_failures_and_refusals_under_threads(args, status, line):
    code, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()),
                             "--app-dir", str(APPS), *args], env=qv_env(**GIL_OFF))
    # run_qvserve runs the shipped program: it refuses before loading.
    assert code == 78
    p = subprocess.run([SEAM_BIN, "--host", "127.0.0.1", "--port", str(free_port()),
                        "--app-dir", str(APPS), *args], env=qv_env(**GIL_OFF),
                       stdout=subprocess.PIPE, timeout=60)
    assert p.returncode == status
    assert p.stdout.startswith(line) and p.stdout.count(b"\n") == 1, p.stdout


def test_a_free_threaded_build_with_the_gil_on_is_refused():
    import sys
    v = sys.version_info
    p = subprocess.run([SEAM_BIN, "--port", str(free_port()), "--app-dir", str(APPS),
                        "--threads", "2", "plain_app"],
                       env=qv_env(QV_TEST_FREE_THREADING="on"), stdout=subprocess.PIPE, timeout=60)
    assert p.returncode == 78
    assert p.stdout == (f"qv-wsgi: QV_THREADS=2 requires free-threaded CPython (3.13t+ with the "
                        f"GIL disabled); running {v[0]}.{v[1]}.{v[2]} and the GIL is enabled "
                        f"(PYTHON_GIL=1?). Use QV_WORKERS for prefork on this interpreter.\n"
                        ).encode()


def test_a_single_asgi_application_gets_an_executor_per_serving_thread(started):
    srv = seam(["--threads", "2", "asgi_app"])
    started.append(srv)
    out = wait_serving(srv, 2)
    assert out.startswith(f"\U0001f525 qvserve: asgi_app:application on http://127.0.0.1:"
                          f"{srv.port} (protocol=asgi threads=2) asgi-loop\n".encode())
    for _ in range(4):
        # Executor responses carry no x-thread.
        assert get(srv.port, "/") == (200, None, b"asgi")
    assert srv.stop() == 0
    assert srv.output.endswith(b"thread[0] exited cleanly\nthread[1] exited cleanly\n")


def test_mixed_mounts_without_blocking_threads_still_answer_the_wsgi_mount(started):
    srv = seam(["--threads", "2", "--mount", "/=threads_app", "--mount", "/a=asgi_app"])
    started.append(srv)
    out = wait_serving(srv, 2)
    assert out.startswith(f"\U0001f525 qvserve: /=threads_app:application,/a=asgi_app:application "
                          f"on http://127.0.0.1:{srv.port} (protocol=asgi threads=2) asgi-loop@/a "
                          f"blocking-threads=1\n".encode())
    status, xt, body = get(srv.port, "/w")
    # The WSGI mount is answered by the serving thread's one pool thread.
    assert (status, xt, body) == (200, "0", f"/w pid={srv.proc.pid}".encode())
    assert get(srv.port, "/a/x") == (200, None, b"asgi")
    assert srv.stop() == 0


def test_realtime_under_serving_threads_starts_and_answers(started):
    srv = seam(["--threads", "2", "--realtime", "--blocking-threads", "1", "threads_app"])
    started.append(srv)
    out = wait_serving(srv, 2)
    assert out.startswith(banner("threads_app:application", srv.port, 2,
                                 " blocking-threads=1 realtime"))
    assert get(srv.port, "/r") == (200, "0", f"/r pid={srv.proc.pid}".encode())
    assert srv.stop() == 0
    assert srv.output.endswith(b"thread[0] exited cleanly\nthread[1] exited cleanly\n")
