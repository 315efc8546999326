"""qvserve --doctor: one compact JSON line with every section and check, and
an exit status equal to the one the server itself ends with when it is
started the same way without --doctor."""
import json
import os
import subprocess

import pytest

from qvserve_e2e import APPS, QVSERVE_BIN, free_port, looked_for, qv_env, run_qvserve

REALTIME = ("--realtime requires a WSGI application: the QV-Hold contract is a "
            "response-header protocol for buffered WSGI responses, and an ASGI "
            "application streams through its own send() instead. Serve it without "
            "--realtime.")
REALTIME_FIX = "drop --realtime; an ASGI app streams natively"
APP_FIX = ("check --app-dir and the MODULE[:ATTR] spec; a bare MODULE also tries "
           "MODULE.asgi, MODULE.wsgi, MODULE:app and MODULE.main:app")
CPUS = os.cpu_count()


def _no_repeated_keys(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), f"repeated key in {keys}"
    return dict(pairs)


def doctor(args, env=None):
    """Runs --doctor; returns (status, report). The output must be exactly one
    compact JSON line that both Python's json and jq accept."""
    status, out = run_qvserve(["--doctor", *args], env=env)
    assert out.endswith(b"\n") and out.count(b"\n") == 1, out
    line = out[:-1]
    report = json.loads(line, object_pairs_hook=_no_repeated_keys)
    assert json.dumps(report, separators=(",", ":"), ensure_ascii=False).encode() == line
    jq = subprocess.run(["jq", "-c", "[.exit, .ok, (.checks | length)]"], input=line,
                        stdout=subprocess.PIPE, check=True)
    assert json.loads(jq.stdout) == [report["exit"], report["ok"], len(report["checks"])]
    return status, report


def failed(report):
    return [(c["name"], c["exit"]) for c in report["checks"] if not c["ok"]]


def test_a_valid_wsgi_application_reports_every_section():
    status, r = doctor(["--app-dir", str(APPS), "plain_app"])
    assert status == 0
    assert list(r) == ["qvserve", "ok", "exit", "build", "python", "application", "topology",
                       "server", "checks"]
    assert (r["qvserve"], r["ok"], r["exit"]) == ("0.16.0", True, 0)
    assert r["build"] == {"version": "0.16.0", "os": "linux", "arch": "x86_64"}
    py = r["python"]
    assert list(py) == ["version", "free_threaded_build", "gil_enabled", "executable", "prefix",
                        "machine", "implementation"]
    assert py["version"].startswith("3.11.")
    assert (py["free_threaded_build"], py["gil_enabled"]) == (False, True)
    assert (py["executable"], py["implementation"], py["machine"]) == (
        "/usr/bin/python3", "CPython", "x86_64")
    assert r["application"] == {"requested": True, "spec": "plain_app:application",
                                "protocol": "wsgi", "protocol_forced": False}
    assert r["topology"] == {"cpus": CPUS, "workers": 1, "threads": 1,
                             "blocking_threads": min(CPUS, 8),
                             "blocking_threads_source": "default", "asgi_executor": False,
                             "mode": "single"}
    assert r["server"] == {"host": "0.0.0.0", "port": 8000, "app_dir": str(APPS),
                           "access_log": False, "metrics": False, "realtime": False,
                           "reload": False, "health_path": "", "max_body": -1,
                           "idle_timeout": -1, "static": []}
    assert r["checks"] == [
        {"name": "app-dir", "ok": True, "detail": str(APPS) + " exists"},
        {"name": "threads-vs-workers", "ok": True, "detail": "topology flags are consistent"},
        {"name": "interpreter", "ok": True, "detail": "CPython " + py["version"] + " resolved"},
        {"name": "application", "ok": True,
         "detail": "plain_app:application imports and classifies as wsgi"},
    ]


def test_no_application_requested():
    status, r = doctor([])
    assert status == 0
    assert r["application"] == {"requested": False, "resolved": False}
    assert r["topology"] == {"cpus": CPUS, "workers": 1, "threads": 1, "blocking_threads": 0}
    assert [c["name"] for c in r["checks"]] == ["app-dir", "threads-vs-workers", "interpreter"]


def test_an_interpreter_that_cannot_start_is_skipped_once():
    status, out = run_qvserve(["--doctor", "plain_app"],
                              env=qv_env(VELK_PYTHON="/nonexistent/python3"))
    assert out.count(b'"resolved"') == 1
    _, r = doctor(["plain_app"], env=qv_env(VELK_PYTHON="/nonexistent/python3"))
    assert status == 1 and r["exit"] == 1
    assert "python" not in r
    assert r["application"] == {"requested": True, "resolved": "skipped"}
    check = r["checks"][-1]
    assert check["name"] == "interpreter" and not check["ok"]
    assert check["detail"].startswith("could not initialize CPython: ")
    assert "/nonexistent/python3" in check["detail"]
    assert check["fix"] == ("run qvserve from a virtualenv whose python3 is on PATH, or set "
                            "VELK_PYTHON_LIBRARY to the libpython to load")
    assert "application" not in [c["name"] for c in r["checks"]]


def test_mounts_statics_and_server_values():
    status, r = doctor(["--app-dir", str(APPS), "--mount", "/=plain_app",
                        "--mount", "/api/=asgi_app:application", "--static", "/s/=" + str(APPS),
                        "--static", "/gone=/nonexistent/dir", "--host", "localhost",
                        "--port", "9001", "--max-body", "1k", "--idle-timeout", "0",
                        "--health-path", "/healthz", "--metrics", "--access-log",
                        "--protocol", "auto"])
    assert r["application"] == {
        "requested": True, "spec": "/=plain_app:application,/api=asgi_app:application",
        "protocol": "asgi", "protocol_forced": False,
        "mounts": [{"prefix": "/", "spec": "plain_app:application", "protocol": "wsgi"},
                   {"prefix": "/api", "spec": "asgi_app:application", "protocol": "asgi"}]}
    assert r["topology"]["asgi_executor"] is True
    assert r["topology"]["blocking_threads"] == min(CPUS, 8)
    s = r["server"]
    assert (s["host"], s["port"], s["max_body"], s["idle_timeout"]) == ("127.0.0.1", 9001, 1024, 0)
    assert (s["health_path"], s["metrics"], s["access_log"]) == ("/healthz", True, True)
    assert s["static"] == [{"prefix": "/s/", "dir": str(APPS)},
                           {"prefix": "/gone", "dir": "/nonexistent/dir"}]
    assert failed(r) == [("static-dir", 1)]
    bad = [c for c in r["checks"] if c["name"] == "static-dir"][0]
    assert bad["detail"] == "static dir does not exist: /nonexistent/dir"
    assert bad["fix"] == "create it, or drop --static /gone"
    assert status == 1


@pytest.mark.parametrize("args,env,topology", [
    (["asgi_app"], {}, (0, "default", True, "single")),
    (["--realtime", "plain_app"], {}, (0, "default", False, "single")),
    (["--blocking-threads", "3", "plain_app"], {}, (3, "configured", False, "single")),
    (["--blocking-threads", "2", "asgi_app"], {}, (2, "configured", False, "single")),
    (["--workers", "2", "asgi_app"], {}, (0, "configured", True, "prefork")),
    (["plain_app"], {"QV_WORKERS": "3"}, (0, "configured", False, "prefork")),
    (["--mount", "/=asgi_app", "--mount", "/b=asgi_app"], {}, (0, "default", True, "single")),
    (["--threads", "2", "plain_app"], {}, (0, "configured", False, "threads")),
    # Each WSGI lane of a serving thread with an executor gets a pool thread.
    (["--threads", "2", "--mount", "/=plain_app", "--mount", "/a=asgi_app",
      "--mount", "/f=flask_app:app"], {}, (2, "configured", True, "threads")),
])
def test_topology_follows_the_start_up_rule(args, env, topology):
    _, r = doctor(["--app-dir", str(APPS), *args], env=qv_env(**env))
    t = r["topology"]
    assert (t["blocking_threads"], t["blocking_threads_source"], t["asgi_executor"],
            t["mode"]) == topology


def test_texts_with_quotes_and_newlines_stay_on_one_line():
    status, r = doctor(["--app-dir", str(APPS), "broken_app"])
    detail = [c for c in r["checks"] if c["name"] == "application"][0]["detail"]
    assert detail.startswith("could not load broken_app:application from " + str(APPS) + ": ")
    assert "Traceback (most recent call last)" in detail and "\n" in detail and '"' in detail
    assert r["application"] == {"requested": True, "resolved": False}
    assert list(r["topology"]) == ["cpus", "workers", "threads", "blocking_threads"]
    assert status == 1


# Each row fails in its own way; the doctor's exit and the failed checks are
# compared with the status of the same start without --doctor.
FAILING = [
    ("missing app dir", ["--app-dir", "/nonexistent/app", "plain_app"], {},
     [("app-dir", 1), ("application", 1)], 1),
    ("missing static dir", ["--static", "/s=/nonexistent/s", "plain_app"], {},
     [("static-dir", 1)], 1),
    ("missing reload dir", ["--reload-dir", "/nonexistent/r", "plain_app"], {},
     [("reload-dir", 1)], 1),
    ("threads and workers", ["--threads", "2", "--workers", "2", "plain_app"], {},
     [("threads-vs-workers", 2), ("free-threading", 78)], 2),
    ("threads and workers from the environment", ["plain_app"],
     {"QV_THREADS": "3", "QV_WORKERS": "2"}, [("threads-vs-workers", 2), ("free-threading", 78)], 2),
    ("forced asgi with realtime", ["--protocol", "asgi", "--realtime", "asgi_app"], {},
     [("protocol-vs-realtime", 2), ("realtime-vs-asgi", 1)], 2),
    ("no interpreter", ["plain_app"], {"VELK_PYTHON": "/nonexistent/python3"},
     [("interpreter", 1)], 1),
    ("GIL interpreter under threads", ["--threads", "4", "plain_app"], {},
     [("free-threading", 78)], 78),
    ("GIL interpreter under QV_THREADS", ["plain_app"], {"QV_THREADS": "2"},
     [("free-threading", 78)], 78),
    ("missing module", ["no_such_module"], {}, [("application", 1)], 1),
    ("module failing at import", ["broken_app"], {}, [("application", 1)], 1),
    ("missing attribute", ["plain_app:nothing"], {}, [("application", 1)], 1),
    ("realtime with an asgi app", ["--realtime", "asgi_app"], {}, [("realtime-vs-asgi", 1)], 1),
    ("realtime with all-asgi mounts", ["--realtime", "--mount", "/=asgi_app",
                                       "--mount", "/b=asgi_app"], {},
     [("realtime-vs-asgi", 1)], 1),
    ("realtime with all-asgi mounts under workers", ["--realtime", "--workers", "2",
                                                     "--mount", "/=asgi_app", "--mount", "/b=asgi_app"],
     {}, [("realtime-vs-asgi", 78)], 78),
    ("earlier failure decides", ["--app-dir", "/nonexistent/app", "--threads", "4", "plain_app"],
     {}, [("app-dir", 1), ("free-threading", 78), ("application", 1)], 1),
    ("threads refusal before the load", ["--threads", "2", "no_such_module"], {},
     [("free-threading", 78), ("application", 1)], 78),
]


@pytest.mark.parametrize("args,env,checks,code", [r[1:] for r in FAILING],
                         ids=[r[0] for r in FAILING])
def test_exit_is_what_the_server_would_exit_with(args, env, checks, code):
    base = ["--app-dir", str(APPS)] if "--app-dir" not in args else []
    status, r = doctor([*base, *args], env=qv_env(**env))
    assert failed(r) == checks
    assert (status, r["exit"], r["ok"]) == (code, code, False)
    for c in r["checks"]:
        if not c["ok"]:
            assert c["fix"] and c["detail"]
    served, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()), *base, *args],
                              env=qv_env(**env))
    assert served == code, out


def test_realtime_checks_carry_the_refusal_text():
    _, r = doctor(["--app-dir", str(APPS), "--protocol", "asgi", "--realtime", "asgi_app"])
    checks = {c["name"]: c for c in r["checks"]}
    for name in ("protocol-vs-realtime", "realtime-vs-asgi"):
        assert (checks[name]["detail"], checks[name]["fix"]) == (REALTIME, REALTIME_FIX)
    assert checks["application"]["detail"] == "asgi_app:application imports and classifies as asgi"
    assert r["application"]["protocol_forced"] is True


def test_free_threading_and_application_failure_texts():
    _, r = doctor(["--app-dir", str(APPS), "--threads", "4", "no_such_module"])
    checks = {c["name"]: c for c in r["checks"]}
    ft = checks["free-threading"]
    assert ft["detail"] == ("--threads 4 requires free-threaded CPython with the GIL disabled; "
                            "this is not a free-threaded build")
    assert ft["fix"] == "use --workers N instead, or run on 3.14t with PYTHON_GIL=0"
    app = checks["application"]
    assert app["detail"] == (
        "could not load no_such_module:application from " + str(APPS) + ": No module named "
        "'no_such_module' (tried no_such_module:application, no_such_module.asgi:application, "
        "no_such_module.wsgi:application, no_such_module:app, no_such_module.main:app)"
        + looked_for("no_such_module"))
    assert app["fix"] == APP_FIX
    assert checks["threads-vs-workers"] == {"name": "threads-vs-workers", "ok": True,
                                            "detail": "topology flags are consistent"}


def test_doctor_binds_nothing():
    """The doctor of a configuration whose port is taken still reports 0."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        status, r = doctor(["--host", "127.0.0.1", "--port", str(port), "--app-dir", str(APPS),
                            "plain_app"])
    assert (status, r["ok"], r["server"]["port"]) == (0, True, port)
