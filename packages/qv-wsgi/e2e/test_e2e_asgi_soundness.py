"""ASGI executor soundness on the real binary: one client's bytes never
reach another, responses leave when sent, gone sockets end their tasks."""
import socket

import pytest

from qvserve_e2e import qv_env
from test_e2e_asgi import raw_request, start, wait_for_line


@pytest.fixture
def log(tmp_path):
    path = tmp_path / "log.txt"
    path.write_text("")
    return path


def test_a_stream_whose_head_fails_sends_nothing_to_the_slots_next_client(qvserve, log):
    srv = start(qvserve, "asgi_sound_app:app", env=qv_env(QV_TEST_LOG=str(log)))
    out = raw_request(srv.port, b"GET /bad-head-stream HTTP/1.1\r\nHost: x\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 500 ")
    # The task learns at once that its slot is gone and stops streaming.
    wait_for_line(log, "bad-head-stream ended")
    # The lowest free slot is reused at once: every next client gets it.
    for _ in range(3):
        for path in (b"/stream?n=3", b"/plain"):
            out = raw_request(srv.port, b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              read_until_close=b"stream" not in path)
            assert out.startswith(b"HTTP/1.1 200 OK\r\n") and b"A-SECRET" not in out, out
