"""Chunked request bodies on the real binary: the framing a proxy in front
could read another way is refused with 400, and the application sees the
body with one framing only, its decoded length."""
import json
import socket

import pytest

from qvserve_e2e import APPS

TOPOLOGIES = {
    "wsgi-plain": ["--blocking-threads", "0", "framing_app:application"],
    "wsgi-pool": ["framing_app:application"],
    "asgi": ["framing_app:app"],
}


def exchange(port, data):
    """Sends `data` and reads to the server's close."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def responses(raw):
    """Splits what a connection received into (status line, headers, body)
    triples; every response here carries a content-length."""
    out = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        assert sep, raw
        lines = head.split(b"\r\n")
        headers = dict(line.split(b": ", 1) for line in lines[1:])
        n = int(headers[b"content-length"])
        out.append((lines[0], headers, rest[:n]))
        raw = rest[n:]
    return out


def post(body, close=True):
    return (b"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
            + (b"Connection: close\r\n" if close else b"") + b"\r\n" + body)


@pytest.fixture(params=sorted(TOPOLOGIES))
def server(request, qvserve):
    return qvserve(["--app-dir", str(APPS), *TOPOLOGIES[request.param]])


ACCEPTED = [
    ("plain", b"5\r\nhello\r\n0\r\n\r\n", "hello"),
    ("white space and extensions", b"2 \t;a=b;c\r\nhe\r\n3;x=\"y z\"\r\nllo\r\n0 \r\n\r\n", "hello"),
    ("trailers, one ending in LF alone", b"5\r\nhello\r\n0\r\nx-a: 1\nx-b: 2\r\n\r\n", "hello"),
    ("empty body", b"0\r\n\r\n", ""),
]


@pytest.mark.parametrize("name,chunks,body", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_the_application_sees_the_decoded_length_and_no_chunked(server, name, chunks, body):
    [(status, _, payload)] = responses(exchange(server.port, post(chunks)))
    assert status == b"HTTP/1.1 200 OK"
    seen = json.loads(payload)
    assert seen == {"path": "/up", "content_length": str(len(body)), "transfer_encoding": None, "body": body}


REFUSED = [
    ("a second number after the size", b"3 5\r\nabc\r\n0\r\n\r\n"),
    ("junk after white space", b"5 x\r\nhello\r\n0\r\n\r\n"),
    ("a trailer line without a colon", b"5\r\nhello\r\n0\r\nGET /hidden HTTP/1.1\r\n\r\n"),
    ("a bare CR before a trailer line", b"5\r\nhello\r\n0\r\n\rGET /hidden HTTP/1.1\r\n\r\n"),
    ("a bare CR inside a trailer line", b"5\r\nhello\r\n0\r\nx-a: 1\rGET /hidden HTTP/1.1\r\n\r\n"),
    ("the last chunk line ends in LF", b"5\r\nhello\r\n0\n\r\n"),
    ("the trailer section ends in LF", b"5\r\nhello\r\n0\r\n\n"),
    ("the trailer section ends in LF after a field", b"5\r\nhello\r\n0\r\nx-a: 1\r\n\n"),
]


@pytest.mark.parametrize("name,chunks", REFUSED, ids=[c[0] for c in REFUSED])
def test_framing_readers_could_disagree_on_is_refused(server, name, chunks):
    # Whatever follows on the connection is never served: only the 400.
    follow = b"GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n"
    got = responses(exchange(server.port, post(chunks, close=False) + follow))
    assert [status for status, _, _ in got] == [b"HTTP/1.1 400 Bad Request"], got
