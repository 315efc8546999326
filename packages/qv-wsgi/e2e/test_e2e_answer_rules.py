"""What the plain loop puts on the wire for answers at the edges: a body
that never ends, an application that raises, header names that are no
tokens, bodiless statuses, and request headers sent on several lines."""
import json
import signal
import socket

import pytest

from qvserve_e2e import APPS

PLAIN = ["--blocking-threads", "0", "--app-dir", str(APPS)]
RAISED = b"event loop: inline run raised: "


def exchange(port, request):
    """Sends one request and reads to the server's close: (head, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    return head, body


def get(path, extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"Connection: close\r\n\r\n"


def header_lines(head):
    return head.split(b"\r\n")[1:]


def is_500_and_close(port, path):
    """A keep-alive request that must get the 500 and a closed connection."""
    head, body = exchange(port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    return (head.startswith(b"HTTP/1.1 500 Internal Server Error\r\n")
            and b"\r\nconnection: close" in head and body == b"Failed to process request")


def test_a_body_that_never_ends_is_cut_off_and_sigterm_is_heard(qvserve):
    srv = qvserve([*PLAIN, "flask_app:app"])
    assert is_500_and_close(srv.port, "/forever")
    srv.wait_for(RAISED + b"RuntimeError: WSGI response body exceeded the buffered bridge cap (16777216 bytes)\n")
    # The server goes on serving, and stops on SIGTERM.
    head, body = exchange(srv.port, get("/"))
    assert head.startswith(b"HTTP/1.1 200 OK") and body == b"Hello from Flask\n"
    assert srv.stop(signal.SIGTERM, timeout=20) == 0


def test_failures_are_answered_500_and_reported(qvserve):
    srv = qvserve([*PLAIN, "answer_rules:application"])
    port = srv.port
    assert is_500_and_close(port, "/raise")
    srv.wait_for(RAISED + b"ValueError: answer rules raised on purpose\n")
    # Header names that no parser could read back are never written.
    for which, name in [("space", b'"X Bad"'), ("empty", b'""'), ("colon", b'"X:Bad"')]:
        assert is_500_and_close(port, "/name?" + which), which
        srv.wait_for(RAISED + b"response header name is not a token: " + name + b"\n")
    head, body = exchange(port, get("/"))
    assert head.startswith(b"HTTP/1.1 200 OK") and body == b"ok"
    assert srv.output.count(RAISED) == 4


@pytest.mark.parametrize("status", ["204 No Content", "304 Not Modified"])
def test_bodiless_answers_carry_no_length_and_a_304_no_invented_type(qvserve, status):
    srv = qvserve([*PLAIN, "answer_rules:application"])
    # Keep-alive: the next answer on the same connection must still frame.
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        s.sendall(b"GET /status?" + status.replace(" ", "+").encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n"
                  + get("/"))
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    first, _, rest = got.partition(b"\r\n\r\n")
    assert first.startswith(b"HTTP/1.1 " + status.encode() + b"\r\n")
    names = [line.split(b":")[0] for line in header_lines(first)]
    assert b"content-length" not in names
    assert (b"content-type" in names) == status.startswith("204")
    assert b'etag: "v1"' in header_lines(first)
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n") and rest.endswith(b"\r\n\r\nok")


def test_static_304_restates_neither_type_nor_length(qvserve, tmp_path):
    (tmp_path / "style.css").write_text("body{}")
    srv = qvserve([*PLAIN, "--static", f"/assets={tmp_path}", "answer_rules:application"])
    head, _ = exchange(srv.port, get("/assets/style.css"))
    etag = [line for line in header_lines(head) if line.startswith(b"etag: ")][0][6:]
    assert b"content-type: text/css; charset=utf-8" in header_lines(head)
    head, body = exchange(srv.port, get("/assets/style.css", b"If-None-Match: " + etag + b"\r\n"))
    assert head.startswith(b"HTTP/1.1 304 Not Modified\r\n") and body == b""
    names = [line.split(b":")[0] for line in header_lines(head)]
    assert b"content-type" not in names and b"content-length" not in names
    assert b"etag: " + etag in header_lines(head)


def test_repeated_request_headers_reach_the_application_joined(qvserve):
    srv = qvserve([*PLAIN, "answer_rules:application"])
    _, body = exchange(srv.port, get("/headers", b"X-Forwarded-For: 1.1.1.1\r\nCookie: a=1\r\nAccept: text/html\r\n"
                                                 b"x-forwarded-for: 2.2.2.2\r\nCookie: b=2\r\nX-Once: 1\r\n"
                                                 b"ACCEPT: */*\r\n"))
    assert json.loads(body) == {"HTTP_X_FORWARDED_FOR": "1.1.1.1, 2.2.2.2", "HTTP_COOKIE": "a=1; b=2",
                                "HTTP_ACCEPT": "text/html, */*", "HTTP_X_ONCE": "1"}
    # Two Connection lines: the close of either closes (exchange reads to
    # the server's close).
    head, body = exchange(srv.port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n"
                                    b"Connection: close\r\n\r\n")
    assert b"\r\nconnection: close" in head and body == b"ok"
