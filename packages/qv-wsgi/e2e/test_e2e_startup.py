"""qvserve's start-up from the command line, up to the point where it serves:
usage text and usage errors, directory checks, the bind retries, what is
exported for Python, application resolution and its failure texts."""
import json
import os
import re
import socket
import subprocess

import pytest

from qvserve_e2e import (APPS, BANNER, QVSERVE_BIN, Server, free_port, looked_for, qv_env,
                         run_qvserve)

OPTIONS = [
    ("--host ADDR", ["bind address (default 0.0.0.0; QV_HOST)"]),
    ("--port N", ["port (default 8000; QV_PORT)"]),
    ("--workers N", ["prefork worker processes (default 1; QV_WORKERS)"]),
    ("--threads N", ["serving threads in ONE process, free-threaded",
                     "CPython only; exclusive with --workers (QV_THREADS)"]),
    ("--blocking-threads N", ["handler threads per loop; isolates slow views",
                              "(QV_BLOCKING_THREADS; auto when no topology",
                              "flag or QV_* topology variable is set, 0 = off)"]),
    ("--protocol P", ["auto (default), wsgi, or asgi \u2014 force the",
                      "application protocol instead of detecting it"]),
    ("--app-dir DIR", ["prepended to sys.path (default .)"]),
    ("--mount PREFIX=SPEC", ["mount an application at PREFIX instead of",
                             "taking one positional spec; repeatable, and",
                             "each application's protocol is detected on",
                             "its own (longest prefix wins)"]),
    ("--static PREFIX=DIR", ["serve DIR at PREFIX from Velk, never entering",
                             "Python; repeatable"]),
    ("--static-cache-control V", ["Cache-Control for static responses"]),
    ("--access-log", ["one log line per request (QV_ACCESS_LOG)"]),
    ("--max-body SIZE", ["request body cap: bytes, or 512k / 64m / 1g", "(default 4m)"]),
    ("--idle-timeout SECONDS", ["close a keep-alive connection left idle",
                                "this long (default 60, 0 = never)"]),
    ("--metrics", ["serve Prometheus metrics at /__metrics"]),
    ("--realtime", ["hold SSE streams and WebSockets the app",
                    "approves with QV-Hold; publish with qvpub.py"]),
    ("--health-path PATH", ["answer PATH in Velk with a liveness JSON,",
                            "never entering the application"]),
    ("--reload", ["restart workers when a watched .py changes",
                  "(development; forces a supervisor)"]),
    ("--reload-dir DIR", ["directory --reload watches; repeatable,", "defaults to --app-dir"]),
    ("--doctor", ["report this configuration as JSON and",
                  "exit: platform, interpreter, resolved",
                  "topology, and every startup check, with",
                  "the exit code the server itself would use"]),
    ("-h, --help", ["show this help and exit"]),
    ("-V, --version", ["show the version and exit"]),
]


def _usage():
    lines = [
        "usage: qvserve [OPTIONS] MODULE[:ATTR]",
        "",
        "Serve a WSGI or ASGI application (Django, Flask, FastHTML, Starlette)",
        "with velk-http; the protocol is detected from the object. MODULE is",
        "importable from --app-dir; ATTR defaults to 'application', and a bare",
        "MODULE also tries MODULE.asgi, MODULE.wsgi, MODULE:app and",
        "MODULE.main:app. Flags override QV_* environment variables.",
        "",
    ]
    for left, desc in OPTIONS:
        lines.append("  " + left.ljust(28) + desc[0])
        lines.extend(" " * 30 + d for d in desc[1:])
    lines += [
        "",
        "The interpreter is VELK_PYTHON, else the first python3 on PATH (an",
        "active virtualenv's); VELK_PYTHON_LIBRARY overrides its libpython.",
    ]
    return ("\n".join(lines) + "\n").encode()


USAGE = _usage()
REALTIME_REFUSAL = ("--realtime requires a WSGI application: the QV-Hold contract is a "
                    "response-header protocol for buffered WSGI responses, and an ASGI "
                    "application streams through its own send() instead. Serve it without "
                    "--realtime.")


def test_usage_text_shape():
    assert len(USAGE) == 3096
    assert USAGE.count(b"\n") == 49
    assert len(REALTIME_REFUSAL) == 212


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["-h", "--app-dir", "/nonexistent"],
                                  ["--help", "app", "--port", "1"]])
def test_help_prints_the_usage_and_an_empty_line(args):
    assert run_qvserve(args) == (0, USAGE + b"\n")


@pytest.mark.parametrize("args", [["-V"], ["--version"], ["--version", "--app-dir", "/nope"]])
def test_version(args):
    assert run_qvserve(args) == (0, b"qvserve 0.16.0\n")


USAGE_ERRORS = [
    (["--bogus=1"], "unknown option --bogus"),
    (["-x"], "unknown option -x"),
    (["--"], "unknown option --"),
    ([], "missing MODULE[:ATTR]"),
    (["a", "b"], "unexpected argument 'b'"),
    (["--help=1"], "--help takes no value"),
    (["--realtime=", "app"], "--realtime takes no value"),
    (["app", "--port"], "--port needs a value"),
    (["app", "--port", "0"], "--port must be between 1 and 65535, got 0"),
    (["app", "--port="], "--port must be a number, got ''"),
    (["app", "--workers", "0"], "--workers must be at least 1, got 0"),
    (["app", "--workers", "-1"], "--workers must be a number, got '-1'"),
    (["app", "--protocol", "ASGI"], "--protocol must be auto, wsgi or asgi, got 'ASGI'"),
    (["app", "--host", " "], "--host must not be empty"),
    (["app", "--app-dir="], "--app-dir must not be empty"),
    (["app", "--max-body", "k"], "--max-body must be a size like 4m or 4194304, got 'k'"),
    (["app", "--health-path", "x"], "--health-path must start with '/', got 'x'"),
    (["app", "--static", "/s="], "--static expects PREFIX=DIR, got '/s='"),
    (["--mount", "/api=a", "--mount", "/api/=b"], "--mount prefix '/api/' is mounted twice"),
    (["--mount", "/a=x", "app"],
     "--mount and a positional MODULE[:ATTR] are exclusive; give one --mount per application"),
    (["app", "--threads", "0"], "--threads must be at least 1, got 0"),
    (["app", "--blocking-threads", "x"], "--blocking-threads must be a number, got 'x'"),
    (["app", "--idle-timeout", " 1 2 "], "--idle-timeout must be a number, got ' 1 2 '"),
    (["app", "--max-body", " "], "--max-body must be a size like 4m or 4194304, got ''"),
    (["app", "--static", "s=."], "--static prefix must start with '/', got 's'"),
    (["--mount", "/api"], "--mount expects PREFIX=MODULE[:ATTR], got '/api'"),
    (["--mount", "api=x"], "--mount prefix must start with '/', got 'api'"),
    (["--mount", "/api="], "missing MODULE[:ATTR]"),
    (["app", "--reload-dir", " "], "--reload-dir must not be empty"),
    ([":app"], "missing module before ':' in ':app'"),
    (["app:"], "missing attribute after ':' in 'app:'"),
    # Checks after parsing that are usage errors too.
    (["app", "--threads", "2", "--workers", "3"],
     "QV_THREADS and QV_WORKERS are mutually exclusive; set one of them (workers=3, threads=2)"),
    (["app", "--protocol", "asgi", "--realtime"], REALTIME_REFUSAL),
]


@pytest.mark.parametrize("args,message", USAGE_ERRORS)
def test_usage_errors(args, message):
    status, out = run_qvserve(args, cwd=APPS)
    assert status == 2
    assert out == USAGE + b"\nqvserve: " + message.encode() + b"\n"


def test_conflict_from_the_environment_and_flags_over_it():
    env = qv_env(QV_THREADS="4", QV_WORKERS="2")
    status, out = run_qvserve(["plain_app"], cwd=APPS, env=env)
    assert status == 2
    assert out.endswith(b"(workers=2, threads=4)\n")
    # A flag replaces the variable's value before the check.
    status, out = run_qvserve(["plain_app", "--workers", "1", "--app-dir", "/nonexistent"],
                              cwd=APPS, env=env)
    assert (status, out) == (1, b"qvserve: app dir does not exist: /nonexistent\n")


@pytest.mark.parametrize("extra,line", [
    (["--app-dir", "/nonexistent-app"], "app dir does not exist: /nonexistent-app"),
    (["--static", "/s=.", "--static", "/t=/nonexistent-static"],
     "static dir does not exist: /nonexistent-static"),
    (["--reload-dir", "/nonexistent-reload"], "reload dir does not exist: /nonexistent-reload"),
    (["--app-dir", "/nonexistent-app", "--static", "/s=/nonexistent-static"],
     "app dir does not exist: /nonexistent-app"),
])
def test_directory_checks(extra, line):
    # No usage text, status 1, and nothing is bound.
    assert run_qvserve(["plain_app", *extra], cwd=APPS) == (1, b"qvserve: " + line.encode() + b"\n")


def _in_use(address):
    return (b"qvserve: address already in use: " + address.encode()
            + b" -- is another server running? (pick another --port, or stop it)\n")


def test_taken_port_retries_four_times_then_gives_up():
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        status, out = run_qvserve(["plain_app", "--host", "127.0.0.1", "--port", str(port)],
                                  cwd=APPS)
    assert status == 1
    assert out == (f"Bind failed on 127.0.0.1:{port} (address in use? another server on the "
                   "port, or a previous one still draining)\n"
                   "Retrying (max 5 attempts, 1s apart)...\n....").encode() \
        + _in_use(f"127.0.0.1:{port}")


def test_an_out_of_range_port_variable_is_refused_like_the_flag():
    status, out = run_qvserve(["plain_app"], cwd=APPS, env=qv_env(QV_PORT="70000"))
    assert (status, out) == (2, USAGE + b"\nqvserve: QV_PORT must be between 1 and 65535, got 70000\n")


# A variable that is set but no number is said once, flag or not, and the
# default (or the flag) still serves. The lines come in the order the
# variables are read; an empty value is silent.
@pytest.mark.parametrize("env,port_flag", [
    ({"QV_PORT": "abc"}, False),
    ({"QV_PORT": "abc"}, True),
    ({"QV_WORKERS": "x", "QV_BLOCKING_THREADS": "-1", "QV_THREADS": ""}, True),
])
def test_a_variable_that_is_no_number_gets_one_line_and_the_default(qvserve, env, port_flag):
    port = free_port()
    if not port_flag:
        # The default port is what must serve then.
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", 8000))
            except OSError:
                pytest.skip("port 8000 is taken on this machine")
        port = 8000
    flags = ["--port", str(port)] if port_flag else []
    srv = qvserve(["--host", "127.0.0.1", *flags, "--app-dir", str(APPS), "plain_app"],
                  env=qv_env(**env), bind_flags=False)
    lines = b"".join(f"qvserve: {k}='{v}' is not a number; it is ignored\n".encode()
                     for k, v in env.items() if v)
    assert srv.output.startswith(lines + BANNER + f"plain_app:application on http://127.0.0.1:{port} "
                                 "(protocol=wsgi workers=1)".encode()), srv.output
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert s.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")


USE_IPV4 = "use an IPv4 address (such as 127.0.0.1, or 0.0.0.0 for every interface)"


# Only a port in use is retried; anything else stops at once (no retry
# lines, no dots) with what is really wrong.
@pytest.mark.parametrize("env,args,address,reason", [
    ({}, ["--host", "::1"], "::1:8000", "IPv6 is not supported; " + USE_IPV4),
    ({}, ["--host", "::"], ":::8000", "IPv6 is not supported; " + USE_IPV4),
    ({"QV_HOST": "[::1]"}, [], "[::1]:8000", "IPv6 is not supported; " + USE_IPV4),
    ({}, ["--host", "a:b"], "a:b:8000", "not an IPv4 address; " + USE_IPV4),
    ({}, ["--host", "example.invalid"], "example.invalid:8000", "not an IPv4 address; " + USE_IPV4),
    # TEST-NET-1 is never an address of this machine.
    ({}, ["--host", "192.0.2.1", "--port", "8765"], "192.0.2.1:8765",
     "address not available (Cannot assign requested address): 192.0.2.1 is not an address of this machine"),
])
def test_bind_failures_other_than_in_use_stop_at_once_with_the_reason(env, args, address, reason):
    status, out = run_qvserve(["plain_app", *args], cwd=APPS, env=qv_env(**env))
    assert (status, out) == (1, f"qvserve: cannot listen on {address}: {reason}\n".encode())


def _probe(tmp_path, args=(), env=None, cwd=None, program=QVSERVE_BIN):
    """Starts qvserve on envprobe, whose import records what start-up
    exported, and returns that record once the server has stopped."""
    out_file = tmp_path / "probe.json"
    env = qv_env(PROBE_OUT=str(out_file), **(env or {}))
    srv = Server(["--host", "127.0.0.1", "--port", str(free_port()), "--app-dir", str(APPS),
                  "--blocking-threads", "0", "envprobe", *args],
                 cwd=cwd, env=env, program=program)
    try:
        srv.wait_for_banner()
        assert srv.stop() == 0
    finally:
        srv.kill()
    return json.loads(out_file.read_text())


def test_exports_bus_lanes_shared_page_and_core_lib(tmp_path):
    got = _probe(tmp_path, ["--workers", "1"])  # a lane per worker: one
    fds = got["bus"].split(",")
    assert len(fds) == 1 and all(fd.isdigit() for fd in fds)
    assert got["bus_are_sockets"] == [True]
    assert int(got["addr"]) > 0 and int(got["addr"]) % 4096 == 0
    # Found beside the program, and the counter hands out 1 first.
    assert got["core"] == os.path.join(os.path.dirname(QVSERVE_BIN), "libqvcore.so")
    assert got["first_id"] == 1
    # The program's directory leads PYTHONPATH (qvpub.py is there).
    assert got["pythonpath"].split(":")[0] == os.path.dirname(os.path.realpath(QVSERVE_BIN))


def test_core_lib_set_by_the_user_is_kept(tmp_path):
    got = _probe(tmp_path, env={"QV_CORE_LIB": "/nonexistent/libqvcore.so"})
    assert got["core"] == "/nonexistent/libqvcore.so"


def test_core_lib_from_the_working_directory(tmp_path):
    # Started through PATH (no "/" in argv[0]): only the working directory's
    # packages/qv-core/libqvcore.so is a candidate.
    lib = tmp_path / "packages" / "qv-core" / "libqvcore.so"
    lib.parent.mkdir(parents=True)
    lib.write_bytes(open(os.path.join(os.path.dirname(QVSERVE_BIN), "libqvcore.so"), "rb").read())
    path = os.path.dirname(QVSERVE_BIN) + ":" + os.environ.get("PATH", "")
    got = _probe(tmp_path, env={"PATH": path}, cwd=tmp_path, program="qvserve")
    assert got["core"] == "packages/qv-core/libqvcore.so"
    assert got["first_id"] == 1


def _could_not_load(served, text):
    return f"qvserve: could not load {served} from {APPS}: {text}\n".encode()


def _candidates(m):
    return (f"{m}:application, {m}.asgi:application, {m}.wsgi:application, {m}:app, "
            f"{m}.main:app")


@pytest.mark.parametrize("app,served,text", [
    ("no_such_module", "no_such_module:application",
     f"No module named 'no_such_module' (tried {_candidates('no_such_module')})"
     + looked_for("no_such_module")),
    ("noapp", "noapp:application",
     f"module 'noapp' has no attribute 'application' (tried {_candidates('noapp')})"),
    ("plain_app:missing", "plain_app:missing", "module 'plain_app' has no attribute 'missing'"),
    ("noapp:VALUE", "noapp:VALUE", None),  # not callable: one line from the bridge
])
def test_resolution_failures(app, served, text):
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()),
                               "--blocking-threads", "0", "--app-dir", str(APPS), app])
    assert status == 1
    if text is None:
        assert out.startswith(_could_not_load(served, "")[:-1]) and out.count(b"\n") == 1
    else:
        assert out == _could_not_load(served, text)


def test_import_error_shows_the_traceback_without_candidates():
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()),
                               "--app-dir", str(APPS), "broken_app"])
    assert status == 1
    text = out.decode()
    assert text.startswith(f"qvserve: could not load broken_app:application from {APPS}: ")
    assert "Traceback (most recent call last)" in text
    assert "broken_app fails while it is imported" in text
    assert "(tried " not in text


@pytest.mark.parametrize("apps", [["asgi_app"],
                                  ["--mount", "/=asgi_app", "--mount", "/b=asgi_app:application"]])
def test_realtime_refused_for_a_detected_asgi_application(apps):
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()),
                               "--app-dir", str(APPS), "--realtime", *apps])
    assert (status, out) == (1, b"qvserve: " + REALTIME_REFUSAL.encode() + b"\n")


def test_every_line_is_one_write(tmp_path):
    """Each write to descriptor 1 is whole lines (or the bind dots)."""
    trace = tmp_path / "trace"
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        for args in (["--bogus"], ["--host", "127.0.0.1", "--port", str(port), "plain_app"]):
            subprocess.run(["strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none",
                            "-s", "4096", "-xx", "-o", str(trace), QVSERVE_BIN, *args],
                           cwd=APPS, env=qv_env(), stdout=subprocess.PIPE, timeout=60)
            writes = []
            for line in trace.read_text().splitlines():
                m = re.search(r'write\(1, "((?:\\x[0-9a-f]{2})*)"', line)
                if m:
                    writes.append(bytes.fromhex(m.group(1).replace("\\x", "")))
            assert writes, trace.read_text()
            for w in writes:
                assert w.endswith(b"\n") or w == b".", w
                if w != b".":
                    # The usage text is one write with its lines; any other
                    # message is a single line.
                    assert w.count(b"\n") == 1 or w.startswith(b"usage: "), w


@pytest.mark.parametrize("velk", ["/nonexistent/python3", "python3"])
def test_interpreter_that_cannot_start_is_a_load_failure(velk):
    env = qv_env(VELK_PYTHON=velk)
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()),
                               "--blocking-threads", "0", "--app-dir", str(APPS), "plain_app"],
                              env=env)
    assert status == 1
    assert out.startswith(f"qvserve: could not load plain_app:application from {APPS}: ".encode())
    assert out.count(b"\n") == 1
    # A bare command name is the usual slip: the last words say what to give instead.
    assert out.rsplit(b": ", 1)[1] == (b"give it the path of an interpreter, for instance the "
                                       b"output of `command -v python3`\n")
