"""qvserve serving real applications on the plain single-loop topology,
talked to with curl, http.client and raw sockets, and stopped by signals."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess

import pytest

from qvserve_e2e import APPS, LOOP_LINE, QVSERVE_BIN, free_port, qv_env

PLAIN = ["--blocking-threads", "0", "--app-dir", str(APPS)]


def banner(served, port, suffix=""):
    return (f"\U0001f525 qvserve: {served} on http://127.0.0.1:{port} (protocol=wsgi workers=1)"
            f"{suffix}\n").encode()


def start_lines(served, port, suffix=""):
    """What a plain start prints: the banner, then the loop's start line."""
    return banner(served, port, suffix) + LOOP_LINE


def curl(*args):
    p = subprocess.run(["curl", "-sS", "--max-time", "30", *args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout


def raw_exchange(port, data, until=None):
    """Sends `data` on a fresh connection and reads until `until` (bytes) has
    arrived the given number of times, or the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        got = b""
        while True:
            if until is not None and got.count(until[0]) >= until[1]:
                break
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


def test_flask_application(qvserve):
    srv = qvserve([*PLAIN, "flask_app:app"])
    out = srv.wait_for(LOOP_LINE)
    assert out == banner("flask_app:app", srv.port) + LOOP_LINE
    base = f"http://127.0.0.1:{srv.port}"

    head = curl("-i", base + "/")
    assert head.startswith(b"HTTP/1.1 200 OK\r\nserver: vintra_http\r\n")
    assert head.endswith(b"\r\n\r\nHello from Flask\n")
    assert json.loads(curl(base + "/json?a=1&b=two", "-A", "e2e-agent")) == {
        "args": {"a": "1", "b": "two"}, "ua": "e2e-agent"}
    assert curl("-o", "/dev/null", "-w", "%{http_code}", base + "/missing") == b"404"
    assert curl("-o", "/dev/null", "-w", "%{http_code}", base + "/fail") == b"500"

    # Keep-alive with http.client: several requests, one connection, bodies
    # of every size and a chunked request body.
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    for size in (0, 1, 4095, 70000):
        body = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
        conn.request("POST", "/echo", body=body)
        r = conn.getresponse()
        assert (r.status, r.read()) == (200, body)
    conn.request("POST", "/echo", body=iter([b"first,", b"second"]), encode_chunked=True)
    r = conn.getresponse()
    assert (r.status, r.read()) == (200, b"first,second")
    conn.close()

    # Two pipelined requests on a raw socket, answered in order.
    got = raw_exchange(srv.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                                 b"GET /json?p=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert got.count(b"HTTP/1.1 200 OK\r\n") == 2
    assert got.index(b"Hello from Flask") < got.index(b'"p":"2"')

    assert srv.stop(signal.SIGTERM) == 0


def test_django_project_found_as_a_bare_module(qvserve):
    srv = qvserve([*PLAIN, "djsite"])
    assert srv.output.startswith(start_lines("djsite.wsgi:application", srv.port))
    base = f"http://127.0.0.1:{srv.port}"
    assert curl(base + "/") == b"Hello from Django\n"
    assert json.loads(curl(base + "/info?q=zz", "-A", "dj")) == {
        "method": "GET", "path": "/info", "q": "zz", "ua": "dj"}
    assert curl("--data-binary", "@-", base + "/echo") == b""
    payload = os.urandom(5000)
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    conn.request("POST", "/echo", body=payload)
    r = conn.getresponse()
    assert (r.status, r.read()) == (200, payload)
    conn.request("GET", "/cookie")
    r = conn.getresponse()
    assert "flavour=oat" in r.getheader("set-cookie")
    r.read()
    conn.close()
    assert srv.stop(signal.SIGINT) == 0


def test_plain_callable_and_last_candidate(qvserve):
    srv = qvserve([*PLAIN, "pkgmain"])
    assert srv.output.startswith(start_lines("pkgmain.main:app", srv.port))
    assert curl(f"http://127.0.0.1:{srv.port}/") == b"pkgmain.main:app"
    srv2 = qvserve([*PLAIN, "plain_app"])
    assert srv2.output.startswith(start_lines("plain_app:application", srv2.port))
    got = raw_exchange(srv2.port, b"GET /env?x=%41 HTTP/1.0\r\n\r\n")
    assert got.startswith(b"HTTP/1.0 200 OK\r\n") or got.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"QUERY_STRING=x=%41" in got and b"SERVER_PROTOCOL=HTTP/1.0" in got
    assert srv.stop() == 0 and srv2.stop() == 0


def test_stop_with_an_idle_keep_alive_connection_open(qvserve):
    srv = qvserve([*PLAIN, "plain_app"])
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert b"Hello, World!" in s.recv(65536)
        assert srv.stop(signal.SIGTERM) == 0
        # The drain closed the connection.
        assert s.recv(65536) == b""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_during_a_request_answers_it_then_exits_0(qvserve, sig):
    srv = qvserve([*PLAIN, "plain_app"])
    got = raw_exchange(srv.port, f"GET /signal?{int(sig)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"\r\n\r\nHello, World!"), got
    assert srv.proc.wait(60) == 0


@pytest.mark.parametrize("env,workers,said", [
    # Any non-empty topology variable makes the topology configured, whatever
    # the integer rule makes of its value; no blocking threads then. A value
    # that is no number is said first.
    ({"QV_WORKERS": "abc"}, 1, "qvserve: QV_WORKERS='abc' is not a number; it is ignored\n"),
    ({"QV_WORKERS": "0"}, 1, ""),  # zero workers means the default, one
    ({"QV_THREADS": "  "}, 1, "qvserve: QV_THREADS='  ' is not a number; it is ignored\n"),
    ({"QV_BLOCKING_THREADS": "0", "QV_WORKERS": "1"}, 1, ""),
])
def test_topology_variables_without_flags_give_the_plain_loop(qvserve, env, workers, said):
    srv = qvserve(["--app-dir", str(APPS), "plain_app"], env=qv_env(**env))
    assert srv.output == (f"{said}\U0001f525 qvserve: plain_app:application on http://127.0.0.1:"
                          f"{srv.port} (protocol=wsgi workers={workers})\n").encode() + LOOP_LINE
    assert curl(f"http://127.0.0.1:{srv.port}/") == b"Hello, World!"
    assert srv.stop() == 0


def test_environment_under_the_flags(qvserve):
    port_env, port_flag = free_port(), free_port()
    env = qv_env(QV_HOST=" localhost ", QV_PORT=str(port_env), QV_BLOCKING_THREADS="0",
                 QV_ACCESS_LOG="1")
    # QV_BLOCKING_THREADS counts as a topology setting, so this start is plain.
    srv = qvserve(["--app-dir", str(APPS), "plain_app"], env=env, bind_flags=False)
    assert srv.output.startswith(start_lines("plain_app:application", port_env))
    assert curl(f"http://127.0.0.1:{port_env}/") == b"Hello, World!"
    out = srv.wait_for(b'"msg":"access"')
    assert out.count(b'"msg":"access"') == 1
    assert srv.stop() == 0
    # Flags win over every variable.
    srv = qvserve(["--app-dir", str(APPS), "--port", str(port_flag), "--host", "127.0.0.1",
                   "plain_app"], env=qv_env(QV_HOST="10.9.9.9", QV_PORT=str(port_env),
                                            QV_BLOCKING_THREADS="0"), bind_flags=False)
    assert srv.output.startswith(start_lines("plain_app:application", port_flag))
    assert curl(f"http://127.0.0.1:{port_flag}/") == b"Hello, World!"
    assert b"access" not in srv.output
    assert srv.stop() == 0


def test_port_freed_during_the_retries(qvserve):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    try:
        srv = qvserve([*PLAIN, "plain_app"], port=port, wait=False)
        srv.wait_for(b"Retrying (max 5 attempts, 1s apart)...\n.")
    finally:
        blocker.close()
    out = srv.wait_for_banner()
    # The dots stay on the retry line until the banner.
    assert out.startswith(f"Bind failed on 127.0.0.1:{port} (address in use?".encode())
    assert b"...\n." in out and (b".\xf0\x9f\x94\xa5 qvserve: " in out)
    assert curl(f"http://127.0.0.1:{port}/") == b"Hello, World!"
    assert srv.stop() == 0


def _children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(c) for c in f.read().split()]


def test_served_lines_are_one_write_each(tmp_path):
    """Banner, loop line and access-log lines: one write(1, ...) each."""
    trace = tmp_path / "trace"
    port = free_port()
    p = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none",
                          "-s", "8192", "-xx", "-o", str(trace), QVSERVE_BIN,
                          "--host", "127.0.0.1", "--port", str(port), "--access-log", *PLAIN,
                          "flask_app:app"],
                         env=qv_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        buf = b""
        while LOOP_LINE not in buf:
            chunk = os.read(p.stdout.fileno(), 65536)
            assert chunk, buf
            buf += chunk
        for path in ("/", "/json?a=1", "/missing"):
            curl(f"http://127.0.0.1:{port}{path}", "-o", "/dev/null")
        while buf.count(b'"msg":"access"') < 3:
            chunk = os.read(p.stdout.fileno(), 65536)
            assert chunk, buf
            buf += chunk
        (server_pid,) = _children(p.pid)
        os.kill(server_pid, signal.SIGTERM)
        assert p.wait(60) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    # Only the server's own writes: the interpreter probe it runs writes too.
    writes = [bytes.fromhex(m.group(1).replace("\\x", ""))
              for m in re.finditer(rf'^{server_pid} +write\(1, "((?:\\x[0-9a-f]{{2}})*)"',
                                   trace.read_text(), re.M)]
    assert len(writes) >= 5
    for w in writes:
        assert w.endswith(b"\n") and w.count(b"\n") == 1, w
    assert writes[0] == banner("flask_app:app", port)
    assert sum(b'"msg":"access"' in w for w in writes) == 3


def test_options_reach_the_loop_and_the_handler(qvserve, tmp_path):
    (tmp_path / "hello.txt").write_bytes(b"static bytes\n")
    srv = qvserve([*PLAIN, "--metrics", "--health-path", "/healthz", "--max-body", "1k",
                   "--static", f"/files={tmp_path}", "--static-cache-control", "max-age=60",
                   "plain_app"])
    base = f"http://127.0.0.1:{srv.port}"
    assert json.loads(curl(base + "/healthz")) == {"status": "ok"}
    assert curl(base + "/files/hello.txt") == b"static bytes\n"
    assert b"cache-control: max-age=60" in curl("-i", base + "/files/hello.txt").lower()
    assert b"# TYPE" in curl(base + "/__metrics")
    code = curl("-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "x" * 2000,
                base + "/echo")
    assert code == b"413"
    assert curl("--data-binary", "y" * 1000, base + "/echo") == b"y" * 1000
    assert srv.stop() == 0


def test_mounted_applications(qvserve):
    srv = qvserve(["--blocking-threads", "0", "--app-dir", str(APPS), "--mount", "/=plain_app",
                   "--mount", "/fl/=flask_app:app", "--mount", "/dj=djsite"])
    served = "/=plain_app:application,/fl=flask_app:app,/dj=djsite.wsgi:application"
    assert srv.output.startswith(start_lines(served, srv.port))
    base = f"http://127.0.0.1:{srv.port}"
    assert curl(base + "/anything") == b"Hello, World!"
    assert json.loads(curl(base + "/fl/json?a=1", "-A", "m"))["args"] == {"a": "1"}
    # Django sees the prefix as SCRIPT_NAME and builds the full path back.
    assert json.loads(curl(base + "/dj/info"))["path"] == "/dj/info"
    assert srv.stop() == 0


