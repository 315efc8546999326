"""QV_INVERTED=1: a single ASGI application served with the event loop inside
its asyncio loop on the main thread, without any executor thread."""
import concurrent.futures
import http.client
import os
import re
import signal
import threading

import pytest

from qvserve_e2e import APPS, free_port, qv_env, wait_for_file

START = re.compile(rb"inverted: the event loop runs inside asyncio \(kqueue fd \d+\)\n")


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def start_inverted(qvserve, tmp_path, args=("inverted_app",), value="1"):
    static = tmp_path / "static"
    static.mkdir(exist_ok=True)
    (static / "a.txt").write_text("static body\n")
    srv = qvserve(["--app-dir", str(APPS), "--static", "/s=" + str(static), *args],
                  env=qv_env(QV_INVERTED=value), wait=False)
    srv.wait_for(b"Event loop started")
    return srv


def test_serves_on_the_main_thread_alone(qvserve, tmp_path):
    srv = start_inverted(qvserve, tmp_path)
    srv.wait_for(b"inverted: ")
    out = srv.wait_for(b")\n")
    assert START.search(out), out
    assert out.startswith(f"\U0001f525 qvserve: inverted_app:application on http://127.0.0.1:"
                          f"{srv.port} (protocol=asgi workers=1) asgi-loop\nlifespan startup\n"
                          .encode())
    assert get(srv.port, "/x") == (200, b"inv /x")
    # Static files are the loop's own answer, before the hook.
    assert get(srv.port, "/s/a.txt") == (200, b"static body\n")
    # A raising application gives 500, and serving goes on.
    assert get(srv.port, "/boom") == (500, b"Failed to process request")
    assert get(srv.port, "/y") == (200, b"inv /y")
    status, body = get(srv.port, "/stream")
    assert status == 200
    assert body == b"".join(bytes([65 + i % 26]) * 20000 for i in range(40)) + b"end"
    assert os.listdir(f"/proc/{srv.proc.pid}/task") == [str(srv.proc.pid)]
    assert srv.stop() == 0


def test_overlapping_streams_and_requests_all_complete(qvserve, tmp_path):
    # A stream past its window waits by running loop passes inside its own
    # send, and those passes take new requests too: every request must still
    # end with its whole answer, whichever pass took it.
    srv = start_inverted(qvserve, tmp_path)
    srv.wait_for(b"inverted: ")
    stream_body = b"".join(bytes([65 + i % 26]) * 20000 for i in range(40)) + b"end"
    paths = [f"/x{i}" if i % 3 else "/stream" for i in range(60)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=24) as ex:
        results = list(ex.map(lambda p: get(srv.port, p), paths))
    for path, (status, body) in zip(paths, results):
        assert status == 200, path
        assert body == (stream_body if path == "/stream" else b"inv " + path.encode()), path
    assert get(srv.port, "/y") == (200, b"inv /y")
    assert srv.stop() == 0


def test_sigterm_lets_the_request_in_flight_finish(qvserve, tmp_path):
    srv = start_inverted(qvserve, tmp_path)
    srv.wait_for(b"inverted: ")
    result = {}
    started = tmp_path / "started"
    t = threading.Thread(target=lambda: result.update(r=get(srv.port, f"/slow?started={started}")))
    t.start()
    wait_for_file(started)
    assert srv.stop() == 0
    t.join(30)
    # The drain kept the asyncio loop running: the task finished its answer.
    assert result["r"] == (200, b"inv /slow")
    out = srv.output
    assert out.endswith(b"lifespan shutdown\n"), out


@pytest.mark.parametrize("value", ["true", "0", " 1", "11"])
def test_other_values_keep_the_executor_thread(qvserve, tmp_path, value):
    srv = start_inverted(qvserve, tmp_path, value=value)
    assert get(srv.port, "/x") == (200, b"inv /x")
    assert b"inverted:" not in srv.output
    assert len(os.listdir(f"/proc/{srv.proc.pid}/task")) >= 2
    assert srv.stop() == 0


def test_mounts_are_never_inverted(qvserve, tmp_path):
    srv = start_inverted(qvserve, tmp_path, args=("--mount", "/=inverted_app"))
    assert get(srv.port, "/x") == (200, b"inv /x")
    assert b"inverted:" not in srv.output
    assert srv.stop() == 0
