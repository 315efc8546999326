"""Every row of the topology choice, started for real: the banner names the
chosen topology, each mount answers (x-thread only from blocking threads),
and --doctor reports the same choice for the same start."""
import http.client
import json
import os

import pytest

from qvserve_e2e import APPS, qv_env, run_qvserve

CPUS = max(1, min(os.cpu_count(), 8))
MIXED = ["--mount", "/=plain_app", "--mount", "/api=asgi_app"]
PLAIN = b"Hello, World!"
ASGI = b"asgi"
# One WSGI mount more than the automatic thread count: threads go to the
# mounts' lanes in turn, so the count must rise for the last one to be read.
MANY = [a for i in range(CPUS + 1) for a in ("--mount", f"/m{i}=plain_app")]

# args, env, protocol, banner suffix, blocking threads, executor,
# [(path, body, has x-thread)]
ROWS = [
    ("auto wsgi", ["plain_app"], {}, "wsgi", f" blocking-threads={CPUS} (auto)", CPUS, False,
     [("/", PLAIN, True)]),
    ("auto wsgi realtime", ["--realtime", "plain_app"], {}, "wsgi", " realtime", 0, False,
     [("/", PLAIN, False)]),
    ("auto asgi", ["asgi_app"], {}, "asgi", " asgi-loop", 0, True, [("/", ASGI, False)]),
    ("auto mixed mounts", MIXED, {}, "asgi", f" asgi-loop@/api blocking-threads={CPUS} (auto)",
     CPUS, True, [("/", PLAIN, True), ("/api/x", ASGI, False)]),
    ("auto asgi mounts", ["--mount", "/=asgi_app", "--mount", "/b=asgi_app"], {}, "asgi",
     " asgi-loop@/,/b", 0, True, [("/", ASGI, False), ("/b/", ASGI, False)]),
    ("auto wsgi mounts", ["--mount", "/=plain_app", "--mount", "/f=flask_app:app"], {}, "wsgi",
     f" blocking-threads={CPUS} (auto)", CPUS, False, [("/", PLAIN, True)]),
    ("configured plain", ["--blocking-threads", "0", "plain_app"], {}, "wsgi", "", 0, False,
     [("/", PLAIN, False)]),
    ("configured pool", ["--blocking-threads", "2", "plain_app"], {}, "wsgi",
     " blocking-threads=2", 2, False, [("/", PLAIN, True)]),
    ("configured asgi on pool", ["--blocking-threads", "2", "asgi_app"], {}, "asgi",
     " blocking-threads=2", 2, False, [("/", ASGI, True)]),
    ("configured asgi", ["--blocking-threads", "0", "asgi_app"], {}, "asgi", " asgi-loop", 0, True,
     [("/", ASGI, False)]),
    ("configured mixed, no pool", ["--blocking-threads", "0", *MIXED], {}, "asgi",
     " asgi-loop@/api", 0, True, [("/", PLAIN, False), ("/api/x", ASGI, False)]),
    ("workers variable alone", ["plain_app"], {"QV_WORKERS": "1"}, "wsgi", "", 0, False,
     [("/", PLAIN, False)]),
    ("configured pool, more wsgi mounts", ["--blocking-threads", "1", "--mount", "/a=plain_app",
                                           "--mount", "/b=plain_app"], {}, "wsgi",
     " blocking-threads=2", 2, False, [("/a/", PLAIN, True), ("/b/x", PLAIN, True)]),
    ("auto, more wsgi mounts than cpus", MANY, {}, "wsgi", f" blocking-threads={CPUS + 1} (auto)",
     CPUS + 1, False, [(f"/m{i}/", PLAIN, True) for i in range(CPUS + 1)]),
    ("configured pool realtime", ["--blocking-threads", "2", "--realtime", "plain_app"], {},
     "wsgi", " blocking-threads=2 realtime", 2, False, [("/", PLAIN, True)]),
]


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("x-thread"), r.read()
    finally:
        c.close()


def served(args):
    if "--mount" not in args:
        spec = args[-1]
        return spec if ":" in spec else spec + ":application"
    pairs = [args[i + 1] for i, a in enumerate(args) if a == "--mount"]
    out = []
    for p in pairs:
        prefix, _, spec = p.partition("=")
        out.append(prefix + "=" + (spec if ":" in spec else spec + ":application"))
    return ",".join(out)


@pytest.mark.parametrize("args,env,protocol,suffix,blocking,executor,answers",
                         [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_each_topology_starts_and_serves(qvserve, args, env, protocol, suffix, blocking, executor,
                                         answers):
    srv = qvserve(["--app-dir", str(APPS), *args], env=qv_env(**env), wait=False)
    out = srv.wait_for(b"Event loop started")
    assert out.startswith(f"\U0001f525 qvserve: {served(args)} on http://127.0.0.1:{srv.port} "
                          f"(protocol={protocol} workers=1){suffix}\n".encode()), out
    for path, body, threaded in answers:
        status, xt, got = get(srv.port, path)
        assert (status, got) == (200, body), path
        assert (xt is not None) == threaded, (path, xt)
    assert srv.stop() == 0
    code, report = run_qvserve(["--doctor", "--app-dir", str(APPS), *args], env=qv_env(**env))
    t = json.loads(report)["topology"]
    assert (code, t["blocking_threads"], t["asgi_executor"]) == (0, blocking, executor)
