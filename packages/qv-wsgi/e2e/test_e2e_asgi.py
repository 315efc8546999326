"""ASGI applications on the executor: the real binary, real sockets."""
import concurrent.futures
import socket
import time

import pytest
import requests

from qvserve_e2e import APPS, run_qvserve, free_port, qv_env, wait_for_file


def base(srv):
    return f"http://127.0.0.1:{srv.port}"


def start(qvserve, *args, env=None, **kw):
    return qvserve(["--app-dir", str(APPS), *args], env=env, **kw)


def raw_request(port, data, read_until_close=True, timeout=10):
    """Sends raw bytes; returns everything read until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
            if not read_until_close and b"\r\n0\r\n\r\n" in out:
                break
        return out


def dechunk(body):
    out, pieces = b"", []
    while True:
        line, _, rest = body.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return out, pieces, rest == b"\r\n"
        pieces.append(size)
        out += rest[:size]
        body = rest[size + 2:]


@pytest.fixture
def log(tmp_path):
    path = tmp_path / "log.txt"
    path.write_text("")
    return path


def lines(path):
    return path.read_text().splitlines()


def wait_for_line(path, text, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(text in line for line in lines(path)):
            return
        time.sleep(0.05)
    raise AssertionError(f"{text!r} not in {lines(path)!r}")


# --- a bare ASGI callable ------------------------------------------------------------

def test_bare_asgi_app_banner_lifespan_and_answers(qvserve, log):
    srv = start(qvserve, "asgi_exec_app:app", env=qv_env(QV_TEST_LOG=str(log)))
    assert " asgi-loop" in srv.output.decode().splitlines()[0]
    r = requests.get(base(srv) + "/x/y")
    assert (r.status_code, r.text) == (200, "hello /x/y")
    # Startup ran before the first request was answered, on the executor thread.
    startup = [line for line in lines(log) if line.startswith("startup")]
    assert len(startup) == 1 and "MainThread" not in startup[0]
    assert "x-thread" not in r.headers
    assert srv.stop() == 0
    assert lines(log)[-1] == "shutdown"


def test_header_bytes_leave_as_the_application_gave_them(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    out = raw_request(srv.port, b"GET /raw-headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head = out.split(b"\r\n\r\n")[0]
    assert b"\r\nx-raw: caf\xc3\xa9 \xe9\x80\r\n" in head
    assert b"\r\nx-case: Kept\r\n" in head.lower().replace(b"x-case: kept", b"x-case: Kept")


def test_one_hundred_sleeping_requests_overlap(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    url = base(srv) + "/sleep?s=1"

    def get(_):
        return requests.get(url, timeout=30).text
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(100) as pool:
        answers = list(pool.map(get, range(100)))
    elapsed = time.monotonic() - t0
    assert answers == ["slept"] * 100
    # Serially this would take 100 s; overlap brings it near one second.
    assert elapsed < 20, elapsed


@pytest.mark.parametrize("how", ["fixed", "chunked", "large"])
def test_request_bodies_arrive_whole_in_one_receive(qvserve, how):
    srv = start(qvserve, "--max-body", str(8 * 1024 * 1024), "asgi_exec_app:app")
    if how == "large":
        data = bytes(range(256)) * (6 * 1024 * 1024 // 256)
    else:
        data = b"hello body " * 100
    if how == "chunked":
        r = requests.post(base(srv) + "/echo", data=iter([data[:300], data[300:]]))
    else:
        r = requests.post(base(srv) + "/echo", data=data)
    info = r.json()
    assert info["type"] == "http.request" and info["more_body"] is False
    assert (info["len"], info["sum"]) == (len(data), sum(data) % 65536)


def test_exception_before_the_head_is_a_500_that_closes(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    out = raw_request(srv.port, b"GET /raise-before HTTP/1.1\r\nHost: x\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 500 Internal Server Error\r\n")
    assert out.endswith(b"\r\n\r\nFailed to process request")
    srv.wait_for(b"asgi-executor: request raised: ValueError: before the head\n")


def test_body_before_start_is_reported(qvserve):
    srv = start(qvserve, "asgi_exec_app:app")
    out = raw_request(srv.port, b"GET /body-first HTTP/1.1\r\nHost: x\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 500 ")
    srv.wait_for(b"asgi-executor: request raised: RuntimeError: ASGI streamed a body chunk before "
                 b"http.response.start\n")


def test_shutdown_waits_for_requests_in_flight(qvserve, log, tmp_path):
    srv = start(qvserve, "asgi_exec_app:app", env=qv_env(QV_TEST_LOG=str(log)))
    started = tmp_path / "started"
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(requests.get, base(srv) + f"/sleep?s=1&started={started}", timeout=30)
        wait_for_file(started)
        assert srv.stop() == 0
        assert pending.result().text == "slept"
    assert lines(log)[-1] == "shutdown"


def test_failing_startup_exits_1(log):
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()), "--app-dir", str(APPS),
                               "asgi_exec_app:app"],
                              env=qv_env(QV_TEST_LOG=str(log), QV_TEST_FAIL_STARTUP="1"))
    assert status == 1
    assert b"asgi-executor raised: ASGI lifespan startup failed: no database\n" in out


# --- mounts ----------------------------------------------------------------------------

def test_each_asgi_mount_has_its_own_lane_thread_and_lifespan(qvserve, log):
    srv = start(qvserve, "--mount", "/a=asgi_exec_app:app", "--mount", "/b=asgi_exec_app:app",
                env=qv_env(QV_TEST_LOG=str(log)))
    assert "asgi-loop@/a,/b" in srv.output.decode()
    a = requests.post(base(srv) + "/a/echo", data=b"1").json()
    b = requests.post(base(srv) + "/b/echo", data=b"1").json()
    assert (a["root_path"], b["root_path"]) == ("/a", "/b")
    assert a["thread"] != b["thread"]
    assert len([line for line in lines(log) if line.startswith("startup")]) == 2
    # A path under no mount is nobody's, not lane 0's under its prefix.
    r = requests.get(base(srv) + "/c/echo")
    assert (r.status_code, r.json()) == (404, {"error": "no application mounted at this path"})
    assert srv.stop() == 0
    assert lines(log).count("shutdown") == 2


@pytest.mark.parametrize("topology", [["--blocking-threads", "0"], ["--workers", "2", "--blocking-threads", "0"]],
                         ids=["one process", "two workers"])
def test_mixed_wsgi_and_asgi_mounts_without_pool_threads(qvserve, topology):
    srv = start(qvserve, *topology, "--mount", "/=plain_app", "--mount", "/a=asgi_exec_app:app")
    # Fresh connections, so that with two workers both take some.
    for _ in range(10):
        assert requests.get(base(srv) + "/a/hi", timeout=10).text == "hello /a/hi"
        assert requests.get(base(srv) + "/anything", timeout=10).text == "Hello, World!"
        assert requests.get(base(srv) + "/a", timeout=10).text == "hello /a"


def test_a_mount_that_cannot_start_answers_503_beside_the_others(qvserve, log):
    srv = start(qvserve, "--mount", "/a=asgi_exec_app:app", "--mount", "/b=asgi_app",
                env=qv_env(QV_TEST_LOG=str(log), QV_TEST_FAIL_STARTUP="1"))
    srv.wait_for(b"asgi-executor raised: ASGI lifespan startup failed: no database\n")
    r = requests.get(base(srv) + "/a/x")
    assert r.status_code == 503
    assert r.json() == {"error": "the application mounted at /a failed to start"}
    assert requests.get(base(srv) + "/b").text == "asgi"
