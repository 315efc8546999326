"""qvserve's request handler through the real binary: mounts chosen by the
longest prefix, static files (byte-exact, ranges, revalidation, HEAD, unsafe
paths, a FIFO that must not stall the loop), cache-control and the health
path, all over 127.0.0.1."""
import hashlib
import http.client
import json
import os
import urllib.parse
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parents[1] / "tests" / "fixtures"
PLAIN = ["--blocking-threads", "0", "--app-dir", str(FIXTURES)]


def request(port, method, path, headers=None):
    """One request on its own connection: (status, lower-cased headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body
    finally:
        conn.close()


@pytest.fixture
def tree(tmp_path):
    pub = tmp_path / "pub"
    pub.mkdir()
    big = bytes((i * 2654435761 >> 13) & 0xFF for i in range(4 * 1024 * 1024 + 17))
    (pub / "big.bin").write_bytes(big)
    (pub / "index.html").write_text("<h1>assets</h1>")
    (pub / "empty.txt").write_bytes(b"")
    (pub / "caf\u00e9 menu.txt").write_text("cr\u00e8me", encoding="utf-8")
    (pub / "docs").mkdir()
    (pub / "docs" / "index.html").write_text("docs home")
    os.mkfifo(pub / "pipe")
    os.symlink("index.html", pub / "link.html")
    (tmp_path / "secret.txt").write_text("outside")
    return pub, big


def test_mounts_static_files_and_health(qvserve, tree):
    pub, big = tree
    srv = qvserve([*PLAIN, "--mount", "/api=mount_flask:app", "--mount", "/=mount_django.wsgi:application",
                   "--static", f"/assets={pub}/", "--static-cache-control", "public, max-age=9",
                   "--health-path", "/healthz"])
    port = srv.port

    # Applications: the longest prefix wins, "/apix" is not under "/api".
    for path, app, script, path_info in [("/api/x", "flask", "/api", "/x"), ("/apix", "django", "", "/apix"),
                                         ("/", "django", "", "/"), ("/other/api", "django", "", "/other/api")]:
        status, headers, body = request(port, "GET", path)
        assert status == 200, (path, body)
        got = json.loads(body)
        assert (got["app"], got["script"], got["path"]) == (app, script, path_info), path
        assert "x-thread" not in headers

    # The health path, any method, never reaching an application.
    for method in ("GET", "POST", "DELETE"):
        status, headers, body = request(port, method, "/healthz")
        assert (status, headers["content-type"], body) == (200, "application/json", b'{"status":"ok"}')
    assert json.loads(request(port, "GET", "/healthz/")[2])["app"] == "django"

    # The whole file, byte for byte, then a range and a revalidation.
    status, headers, body = request(port, "GET", "/assets/big.bin")
    assert status == 200
    assert hashlib.sha256(body).digest() == hashlib.sha256(big).digest()
    assert headers["content-length"] == str(len(big))
    assert headers["accept-ranges"] == "bytes"
    assert headers["cache-control"] == "public, max-age=9"
    st = os.stat(pub / "big.bin")
    assert headers["etag"] == f'W/"{st.st_size}-{st.st_mtime_ns}"'
    etag = headers["etag"]

    status, headers, body = request(port, "GET", "/assets/big.bin", {"Range": "bytes=-10"})
    assert status == 206
    assert headers["content-range"] == f"bytes {len(big) - 10}-{len(big) - 1}/{len(big)}"
    assert body == big[-10:]
    status, headers, body = request(port, "GET", "/assets/big.bin", {"Range": f"bytes={len(big)}-"})
    assert (status, headers["content-range"], body) == (416, f"bytes */{len(big)}", b"")
    assert "cache-control" not in headers
    status, headers, body = request(port, "GET", "/assets/big.bin", {"If-None-Match": f'W/"0-0", {etag}'})
    assert (status, headers["etag"], headers["cache-control"], body) == (304, etag, "public, max-age=9", b"")

    # HEAD: the head of the whole file and nothing of its bytes, and the
    # connection goes on with the next request.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("HEAD", "/assets/big.bin")
    r = conn.getresponse()
    assert (r.status, r.getheader("content-length"), r.read()) == (200, str(len(big)), b"")
    conn.request("GET", "/assets/index.html")
    r = conn.getresponse()
    assert (r.status, r.read()) == (200, b"<h1>assets</h1>")
    conn.close()

    cases = [
        ("/assets", 200, b"<h1>assets</h1>"),
        ("/assets/docs/", 200, b"docs home"),
        ("/assets/docs", 404, b'{"error":"not found"}'),
        ("/assets/empty.txt", 200, b""),
        ("/assets/" + urllib.parse.quote("caf\u00e9 menu.txt"), 200, "cr\u00e8me".encode()),
        ("/assets/link.html", 200, b"<h1>assets</h1>"),
        ("/assets/pipe", 404, b'{"error":"not found"}'),
        ("/assets/%2e%2e/secret.txt", 404, b'{"error":"not found"}'),
        ("/assets//index.html", 404, b'{"error":"not found"}'),
        ("/assets/%5Cindex.html", 404, b'{"error":"not found"}'),
        ("/assets/index.html%00", 404, b'{"error":"not found"}'),
        ("/assets/missing", 404, b'{"error":"not found"}'),
    ]
    for path, want_status, want_body in cases:
        status, headers, body = request(port, "GET", path)
        assert (status, body) == (want_status, want_body), path
        if want_status == 404:
            assert headers["content-type"] == "application/json" and "cache-control" not in headers, path
    status, headers, body = request(port, "POST", "/assets/nothing")
    assert (status, headers["allow"], body) == (405, "GET, HEAD", b'{"error":"method not allowed"}')
    assert srv.proc.poll() is None


def test_nothing_mounted_at_the_path(qvserve):
    srv = qvserve([*PLAIN, "--mount", "/api=mount_flask:app"])
    for path in ("/other", "/apix", "/"):
        status, headers, body = request(srv.port, "GET", path)
        assert (status, headers["content-type"]) == (404, "application/json"), path
        assert body == b'{"error":"no application mounted at this path"}', path
    assert json.loads(request(srv.port, "GET", "/api/x")[2])["app"] == "flask"
    # Without --health-path nothing but the applications answers /healthz.
    assert request(srv.port, "GET", "/healthz")[2] == b'{"error":"no application mounted at this path"}'
