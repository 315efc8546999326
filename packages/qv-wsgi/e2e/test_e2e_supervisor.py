"""The prefork supervisor through the real binary: workers that share the
port, crashes and their respawn limits, SIGKILL and SIGTERM under load,
exit status 78, and --reload restarting the workers on new code."""
import os
import re
import signal
import socket
import threading
import time

import pytest

from qvserve_e2e import APPS, LOOP_LINE, WAIT_S, free_port, qv_env, run_qvserve

PLAIN = ["--blocking-threads", "0", "--app-dir", str(APPS)]
WORKER_LINE = re.compile(rb"\[worker (?:respawn )?(\d+)\] pid=(\d+) starting(?: \(reload \d+\))?\n")
PARENT_LINE = re.compile(rb"\[parent\] pid=(\d+) supervising (\d+) workers\n")


def wait_count(srv, needle, n, timeout=WAIT_S):
    """Waits until stdout holds `needle` at least n times; returns the output."""
    deadline = time.monotonic() + timeout
    while True:
        out = srv.output
        if out.count(needle) >= n:
            return out
        if time.monotonic() > deadline or (srv.proc.poll() is not None and
                                           srv.output.count(needle) < n):
            time.sleep(0.2)
            out = srv.output
            if out.count(needle) >= n:
                return out
            raise AssertionError(f"{needle!r} seen {out.count(needle)} of {n} times; status "
                                 f"{srv.proc.poll()}; output:\n" + out.decode(errors="replace"))
        time.sleep(0.02)


def worker_pids(out):
    """index -> pid of every worker start line, in order (later lines win)."""
    pids = {}
    for m in WORKER_LINE.finditer(out):
        pids[int(m.group(1))] = int(m.group(2))
    return pids


def all_worker_pids(out):
    return [int(m.group(2)) for m in WORKER_LINE.finditer(out)]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


@pytest.fixture
def supervised(qvserve):
    """The qvserve fixture, plus: workers that outlive a failed test are
    killed by their pid (only processes of this program)."""
    started = []

    def start(args, workers=1, **kw):
        srv = qvserve(args, wait=False, **kw)
        started.append(srv)
        wait_count(srv, LOOP_LINE, workers)
        return srv

    yield start
    for srv in started:
        if srv.proc.poll() is None:
            srv.stop(timeout=15)
        for pid in all_worker_pids(srv.output):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"qvserve" in f.read() and alive(pid):
                        os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def get(port, path="/", timeout=30):
    """One request on a fresh connection: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def read_response(sock):
    """One response from a keep-alive socket: (head, body). Raises on a
    connection that ends early."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a whole head" if buf else "closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        rest += chunk
    return head, rest[:length]


def test_workers_share_the_port_and_stop_with_the_parent(supervised):
    srv = supervised(["--workers", "3", *PLAIN, "worker_app"], workers=3)
    out = srv.output
    m = PARENT_LINE.search(out)
    assert m and int(m.group(1)) == srv.proc.pid and m.group(2) == b"3", out
    pids = worker_pids(out)
    assert sorted(pids) == [0, 1, 2]
    banner = (f"\U0001f525 qvserve: worker_app:application on http://127.0.0.1:{srv.port} "
              f"(protocol=wsgi workers=3)\n").encode()
    assert out.count(banner) == 3
    seen = {get(srv.port)[1] for _ in range(30)}
    assert seen <= {f"pid={p}".encode() for p in pids.values()}, seen
    assert srv.stop() == 0
    out = srv.output
    for pid in pids.values():
        assert f"[parent] worker pid={pid} exited cleanly\n".encode() in out
        assert not alive(pid)
    assert b"respawn" not in out


def test_a_crash_is_respawned_on_its_index(supervised):
    srv = supervised(["--workers", "2", *PLAIN, "worker_app"], workers=2)
    before = worker_pids(srv.output)
    # The crash request lands on whichever worker accepts it.
    with pytest.raises(Exception):
        get(srv.port, "/crash?7", timeout=10)
    srv.wait_for(b"[parent] respawned worker ")
    out = srv.wait_for(b"[worker respawn ")
    m = re.search(rb"\[parent\] worker pid=(\d+) crashed \(exit_code=7\)\n", out)
    assert m, out
    crashed = int(m.group(1))
    index = next(i for i, p in before.items() if p == crashed)
    m = re.search(rb"\[worker respawn (\d+)\] pid=(\d+) starting\n", out)
    assert m and int(m.group(1)) == index, out
    new = int(m.group(2))
    assert f"[parent] respawned worker {index} as pid={new}\n".encode() in out
    wait_count(srv, LOOP_LINE, 3)
    # Both workers answer again; the other one never went away.
    seen = set()
    deadline = time.monotonic() + 20
    while len(seen) < 2 and time.monotonic() < deadline:
        seen.add(get(srv.port)[1])
    assert seen == {f"pid={new}".encode(), f"pid={before[1 - index]}".encode()}, seen
    assert srv.stop() == 0


def test_rapid_crashes_stop_respawning_and_the_parent_exits_1():
    # Every worker fails while its application is imported, well within a
    # second of the latest fork.
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()), "--workers", "2",
                               *PLAIN, "broken_app"])
    assert status == 1, out
    assert out.count(b"[parent] 5 rapid crashes detected, stopping respawn\n") >= 1, out
    assert out.count(b"[parent] respawned worker ") == 4, out
    assert out.count(b"[worker respawn ") == 4
    assert len(re.findall(rb"\[parent\] worker pid=\d+ crashed \(exit_code=1\)\n", out)) == 6
    assert out.count(b"qvserve: could not load broken_app:application from ") == 6


def test_max_respawns_limit(supervised):
    # Two workers may be respawned 20 times in all; each crash comes more
    # than a second after the latest fork, so only the max-respawn limit can
    # stop them. (Under --reload a failed worker waits for a change instead.)
    srv = supervised(["--workers", "2", *PLAIN, "worker_app"])
    for n in range(21):
        wait_count(srv, LOOP_LINE, n + 2)
        time.sleep(1.1)
        try:
            get(srv.port, "/crash?5", timeout=10)
        except (OSError, IndexError, ValueError):
            pass  # the worker went down with the connection
        wait_count(srv, b"crashed (exit_code=5)", n + 1)
    # The other worker still serves; it stops with the parent's SIGTERM.
    assert srv.stop() == 1
    out = srv.output
    assert len(re.findall(rb"\[parent\] respawned worker [01] as pid=", out)) == 20, out
    assert b"crashed (exit_code=5)\n[parent] max respawns (20) reached, not respawning\n" in out, out
    assert b"rapid" not in out


def test_exit_78_is_not_respawned_and_becomes_the_parents_status():
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()), "--workers", "2",
                               *PLAIN, "exit78_app"])
    assert status == 78, out
    assert b"exit78_app: this configuration cannot be served\n" in out
    assert re.search(rb"\[parent\] worker pid=\d+ crashed \(exit_code=78\)\n", out), out
    assert b"respawn" not in out


REALTIME_REFUSAL = (b"qvserve: --realtime requires a WSGI application: the QV-Hold contract is a "
                    b"response-header protocol for buffered WSGI responses, and an ASGI application "
                    b"streams through its own send() instead. Serve it without --realtime.\n")


@pytest.mark.parametrize("apps", [["asgi_app"], ["--mount", "/a=asgi_app", "--mount", "/b=asgi_app"]],
                         ids=["one application", "asgi mounts only"])
def test_the_realtime_refusal_under_workers_ends_the_start_with_78_told_once(apps):
    # Every worker, and every respawn, would meet it again.
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()), "--workers", "2",
                               "--realtime", *PLAIN, *apps])
    assert status == 78, out
    assert out.count(REALTIME_REFUSAL) == 1, out
    assert re.findall(rb"\[parent\] worker pid=\d+ crashed \(exit_code=(\d+)\)\n", out) == [b"78"], out
    assert b"respawn" not in out and b"rapid" not in out, out


def test_a_gil_refusal_of_serving_threads_under_reload_is_not_respawned():
    # --reload supervises one worker; its --threads refusal (78) would come
    # back on every respawn, so the parent ends with it at once.
    status, out = run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()), "--reload",
                               "--threads", "2", *PLAIN, "plain_app"])
    assert status == 78, out
    lines = out.decode().splitlines()
    assert sum(bool(re.fullmatch(r"qv-wsgi: QV_THREADS=2 requires free-threaded CPython .*", ln))
               for ln in lines) == 1, out
    assert re.fullmatch(r"\[parent\] worker pid=\d+ crashed \(exit_code=78\)", lines[-1]), out
    assert b"respawn" not in out


class KeepAliveLoad(threading.Thread):
    """One client on keep-alive connections. It notes which worker answered
    on the current connection, so a failure can be put down to the worker
    that held the connection."""

    def __init__(self, port, stop, limit=3000):
        super().__init__(daemon=True)
        self.port, self.stop, self.limit = port, stop, limit
        self.answered = []     # pids, in order
        self.failures = []     # (pid that last answered on the connection, connect time)

    def run(self):
        sock, last, opened = None, None, 0.0
        deadline = time.monotonic() + WAIT_S
        while not self.stop.is_set() and len(self.answered) < self.limit \
                and time.monotonic() < deadline:
            try:
                if sock is None:
                    opened = time.monotonic()
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=15)
                    last = None
                sock.sendall(b"GET /slow?2 HTTP/1.1\r\nHost: x\r\n\r\n")
                head, body = read_response(sock)
            except OSError:
                self.failures.append((last, opened))
                if sock is not None:
                    sock.close()
                sock = None
                continue
            last = int(body.split(b"=")[1])
            self.answered.append(last)
            if re.search(rb"(?i)\r\nconnection: *close", head):
                sock.close()
                sock = None
        if sock is not None:
            sock.close()


def epoll_socket_inodes(pid):
    """Inodes of the sockets a process has registered on its epoll sets."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:[eventpoll]":
            continue
        with open(f"/proc/{pid}/fdinfo/{fd}") as f:
            for line in f:
                if line.startswith("tfd:"):
                    try:
                        link = os.readlink(f"/proc/{pid}/fd/{line.split()[1]}")
                    except OSError:
                        continue
                    if link.startswith("socket:"):
                        inodes.add(link)
    return inodes


def shared_sockets(worker, parent):
    """The sockets a worker waits on that the parent holds too: the listener
    and the worker's own bus lane."""
    held = {os.readlink(f"/proc/{parent}/fd/{fd}") for fd in os.listdir(f"/proc/{parent}/fd")}
    return epoll_socket_inodes(worker) & held


def test_sigkill_of_one_worker_under_load(supervised):
    srv = supervised(["--workers", "3", *PLAIN, "worker_app"], workers=3)
    parent = srv.proc.pid
    pids = worker_pids(srv.output)
    lanes = {i: shared_sockets(p, parent) for i, p in pids.items()}
    assert all(len(s) == 2 for s in lanes.values()), lanes
    assert len(set.union(*lanes.values())) == 4  # one listener, three lanes

    stop = threading.Event()
    clients = [KeepAliveLoad(srv.port, stop) for _ in range(8)]
    for c in clients:
        c.start()
    deadline = time.monotonic() + 20
    while sum(len(c.answered) for c in clients) < 200 and time.monotonic() < deadline:
        time.sleep(0.02)
    victim = pids[1]
    os.kill(victim, signal.SIGKILL)
    out = srv.wait_for(f"[parent] worker pid={victim} killed by signal 9\n".encode())
    dead_at = time.monotonic()
    out = wait_count(srv, LOOP_LINE, 4)
    m = re.search(rb"\[worker respawn 1\] pid=(\d+) starting\n", out)
    assert m, out
    new = int(m.group(1))
    assert f"[parent] respawned worker 1 as pid={new}\n".encode() in out
    # The load goes on for a while after the respawn.
    settled = sum(len(c.answered) for c in clients)
    while sum(len(c.answered) for c in clients) < settled + 200 and time.monotonic() < deadline + 20:
        time.sleep(0.02)
    stop.set()
    for c in clients:
        c.join(WAIT_S)

    # Same lane: the new worker waits on the bus socket of the one it replaced.
    assert shared_sockets(new, parent) == lanes[1]
    for c in clients:
        for last, opened in c.failures:
            # Only connections the killed worker held may fail.
            assert last == victim or (last is None and opened < dead_at), (last, victim)
    answered = [p for c in clients for p in c.answered]
    assert {pids[0], pids[2]} <= set(answered)
    assert srv.stop() == 0


def is_complete(got):
    """A whole 200 answer of worker_app: its head, and a body of exactly the
    announced length naming a pid."""
    head, sep, body = got.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    return (got.startswith(b"HTTP/1.1 200 OK\r\n") and sep and m is not None
            and len(body) == int(m.group(1)) and re.fullmatch(rb"pid=\d+", body) is not None)


def test_sigterm_to_the_parent_under_load(supervised):
    srv = supervised(["--workers", "2", "--access-log", *PLAIN, "worker_app"], workers=2)
    pids = worker_pids(srv.output)
    complete, partial, refused = [], [], []
    lock = threading.Lock()
    signalled = threading.Event()

    signal_at = []

    def client():
        deadline = time.monotonic() + WAIT_S
        for _ in range(400):
            # The load goes on past the signal, then stops: a loop that runs
            # every queued request inline before it looks at its shutdown
            # pipe would otherwise be kept busy for as long as clients come.
            if time.monotonic() > deadline or (signal_at and
                                               time.monotonic() > signal_at[0] + 0.5):
                return
            try:
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=15)
            except OSError:
                with lock:
                    refused.append("connect")
                return
            got = b""
            try:
                s.sendall(b"GET /slow?20 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while chunk := s.recv(65536):
                    got += chunk
            except OSError:
                pass
            finally:
                s.close()
            with lock:
                if is_complete(got):
                    complete.append(got)
                elif got:
                    partial.append(got)
                else:
                    refused.append("no answer")
            if not got and signalled.is_set():
                return

    threads = [threading.Thread(target=client, daemon=True) for _ in range(32)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 20
    while len(complete) < 100 and time.monotonic() < deadline:
        time.sleep(0.01)
    signal_at.append(time.monotonic())
    signalled.set()
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(WAIT_S) == 0
    for t in threads:
        t.join(WAIT_S)
    srv.stop()
    out = srv.output

    assert partial == []
    # Every request a worker took in was answered in full: one access-log
    # line per complete response.
    assert out.count(b'"path":"/slow"') == len(complete), (len(complete), refused[:5])
    for pid in pids.values():
        assert f"[parent] worker pid={pid} exited cleanly\n".encode() in out
        assert not alive(pid)
    assert b"respawn" not in out


def wait_for_marks(mark_dir, n, srv):
    """Waits until n workers are inside a /mark view; their pids."""
    deadline = time.monotonic() + WAIT_S
    while len(os.listdir(mark_dir)) < n:
        assert time.monotonic() < deadline and srv.proc.poll() is None, srv.output
        time.sleep(0.01)
    return {int(name) for name in os.listdir(mark_dir)}


def start_requests(port, paths):
    """One connection per path, each request sent whole; the sockets."""
    socks = []
    for path in paths:
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        socks.append(s)
    return socks


def read_all(sock):
    got = b""
    try:
        while chunk := sock.recv(65536):
            got += chunk
    except OSError:
        pass
    sock.close()
    return got


@pytest.mark.parametrize("args,workers", [(["--workers", "2"], 2), (["--reload"], 1)],
                         ids=["workers", "reload"])
def test_workers_stop_as_on_sigterm_when_the_supervisor_is_killed(supervised, tmp_path, args,
                                                                  workers):
    srv = supervised([*args, *PLAIN, "worker_app"], workers=workers)
    pids = set(worker_pids(srv.output).values())
    assert len(pids) == workers
    # A request in a worker's hands when the supervisor goes is answered, as
    # on SIGTERM; then every worker leaves.
    (sock,) = start_requests(srv.port, [f"/mark?dir={tmp_path}&ms=1500"])
    (busy,) = wait_for_marks(tmp_path, 1, srv)
    srv.proc.kill()
    srv.proc.wait()
    got = read_all(sock)
    assert is_complete(got) and got.endswith(f"pid={busy}".encode()), got
    deadline = time.monotonic() + WAIT_S
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(p) for p in pids), srv.output
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", srv.port), timeout=5).close()


@pytest.mark.parametrize("args,loops", [(["--workers", "2"], 2), ([], 1)],
                         ids=["workers", "single"])
def test_sigterm_leaves_the_listen_queue_to_the_kernel(supervised, tmp_path, args, loops):
    # Views on the event loop: a stopped loop finishes the view in its hands
    # and takes in none of the connections still queued behind it.
    srv = supervised([*args, *PLAIN, "worker_app"], workers=loops)
    view_s = 2
    socks = start_requests(srv.port, [f"/mark?dir={tmp_path}&ms={view_s * 1000}"] * 40)
    wait_for_marks(tmp_path, loops, srv)
    t0 = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(WAIT_S) == 0
    took = time.monotonic() - t0
    answers = [read_all(s) for s in socks]
    # The drain budget (5 s) and one view, with room for a busy machine;
    # taking the queue in would cost 40 views over the loops (40 s).
    assert took < 5 + view_s + 8, took
    # Each loop's view in hand is answered whole; the rest get nothing.
    assert len([a for a in answers if is_complete(a)]) >= loops
    assert all(a == b"" or is_complete(a) for a in answers), answers


def test_zero_workers_from_the_environment_is_one(supervised):
    srv = supervised(["--reload", *PLAIN, "worker_app"], env=qv_env(QV_WORKERS="0"))
    out = srv.output
    assert PARENT_LINE.search(out).group(2) == b"1", out
    assert b"(protocol=wsgi workers=1) reload\n" in out
    assert get(srv.port)[0] == 200
    assert srv.stop() == 0


APP_V1 = '''import os
import helper


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    if environ["PATH_INFO"] == "/env":
        return [os.environ.get("PYTHONDONTWRITEBYTECODE", "-").encode()]
    if environ["PATH_INFO"] == "/ignore-term":
        import ctypes
        libc = ctypes.CDLL(None)
        libc.signal.restype = ctypes.c_void_p
        libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
        libc.signal(15, 1)
    return [helper.VERSION]
'''


def write_helper(path, version):
    path.write_text(f"VERSION = b{version!r}\n")
    # A later modification time than any earlier version, however coarse
    # the file system's clock.
    t = time.time() + 2 * int(version[1:])
    os.utime(path, (t, t))


def test_reload_restarts_the_workers_on_new_code(supervised, tmp_path):
    (tmp_path / "app.py").write_text(APP_V1)
    write_helper(tmp_path / "helper.py", "v1")
    srv = supervised(["--reload", "--blocking-threads", "0", "--app-dir", str(tmp_path), "app"])
    out = srv.output
    assert (f"[parent] watching {tmp_path} (2 files) for changes every 300ms\n".encode()
            in out), out
    assert b"(protocol=wsgi workers=1) reload\n" in out
    assert get(srv.port) == (200, b"v1")
    assert get(srv.port, "/env") == (200, b"1")
    first = worker_pids(out)[0]

    write_helper(tmp_path / "helper.py", "v2")
    srv.wait_for(b"[parent] reload 1 complete\n")
    out = srv.wait_for(b" starting (reload 1)\n")
    assert f"[parent] change under {tmp_path} - reload 1\n".encode() in out
    m = re.search(rb"\[worker 0\] pid=(\d+) starting \(reload 1\)\n", out)
    assert m and int(m.group(1)) != first, out
    assert not alive(first)
    wait_count(srv, LOOP_LINE, 2)
    assert get(srv.port) == (200, b"v2")
    assert b"did not drain" not in srv.output

    # A worker that ignores SIGTERM is killed once the 5 s drain ran out.
    assert get(srv.port, "/ignore-term") == (200, b"v2")
    stubborn = int(m.group(1))
    write_helper(tmp_path / "helper.py", "v3")
    srv.wait_for(b"[parent] change under " + str(tmp_path).encode() + b" - reload 2\n")
    changed = time.monotonic()
    out = srv.wait_for(b"[parent] 1 worker(s) did not drain in time, killing\n")
    assert time.monotonic() - changed > 3
    srv.wait_for(b"[parent] reload 2 complete\n")
    out = srv.wait_for(b" starting (reload 2)\n")
    assert re.search(rb"\[worker 0\] pid=\d+ starting \(reload 2\)\n", out), out
    assert not alive(stubborn)
    wait_count(srv, LOOP_LINE, 3)
    assert get(srv.port) == (200, b"v3")
    assert not any(p.name == "__pycache__" for p in tmp_path.rglob("*"))
    assert srv.stop() == 0
    assert b"respawn" not in srv.output


def test_under_reload_a_syntax_error_waits_for_the_fix(supervised, tmp_path):
    (tmp_path / "app.py").write_text(APP_V1)
    write_helper(tmp_path / "helper.py", "v1")
    srv = supervised(["--reload", "--blocking-threads", "0", "--app-dir", str(tmp_path), "app"])
    assert get(srv.port) == (200, b"v1")
    waiting = f"[parent] worker 0 failed; waiting for a change under {tmp_path} to start it again\n".encode()
    # Saved broken, and again while it waits: one line each time, never a
    # run of respawns that ends the server.
    for n, version in ((1, "v2"), (2, "v3")):
        helper = tmp_path / "helper.py"
        helper.write_text(f"VERSION = b{version!r}\ndef broken(:\n")
        t = time.time() + 2 * n
        os.utime(helper, (t, t))
        wait_count(srv, waiting, n)
    out = srv.output
    assert b"SyntaxError" in out
    assert b"respawn" not in out and b"rapid" not in out
    assert srv.proc.poll() is None
    write_helper(tmp_path / "helper.py", "v9")
    srv.wait_for(b"[parent] reload 3 complete\n")
    wait_count(srv, LOOP_LINE, 2)
    assert get(srv.port) == (200, b"v9")
    assert srv.output.count(waiting) == 2
    assert srv.stop() == 0


def test_sigterm_during_a_reload_drain_stops_the_server(supervised, tmp_path):
    (tmp_path / "app.py").write_text(APP_V1)
    write_helper(tmp_path / "helper.py", "v1")
    srv = supervised(["--reload", "--blocking-threads", "0", "--app-dir", str(tmp_path), "app"])
    assert get(srv.port, "/ignore-term") == (200, b"v1")
    write_helper(tmp_path / "helper.py", "v2")
    srv.wait_for(b" - reload 1\n")
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(WAIT_S) == 0
    out = srv.output
    assert b"[parent] 1 worker(s) did not drain in time, killing\n" in out
    assert b"starting (reload" not in out
    assert b"reload 1 complete" not in out
    assert not alive(worker_pids(out)[0])


def test_default_start_under_reload_serves_on_blocking_threads(supervised, tmp_path):
    # No topology flag: the supervised worker gets the automatic blocking
    # threads, and a reload brings them up again on the new code.
    (tmp_path / "app.py").write_text(APP_V1)
    write_helper(tmp_path / "helper.py", "v1")
    srv = supervised(["--reload", "--app-dir", str(tmp_path), "app"])
    assert re.search(rb"\(protocol=wsgi workers=1\) blocking-threads=\d \(auto\) reload\n",
                     srv.output), srv.output
    assert get(srv.port) == (200, b"v1")
    write_helper(tmp_path / "helper.py", "v2")
    srv.wait_for(b"[parent] reload 1 complete\n")
    wait_count(srv, LOOP_LINE, 2)
    assert get(srv.port) == (200, b"v2")
    assert b"did not drain" not in srv.output
    assert srv.stop() == 0
    assert len(re.findall(rb"\[parent\] worker pid=\d+ exited cleanly\n", srv.output)) == 1


FIXTURES = APPS.parent.parent / "tests" / "fixtures"


def open_streams_on(port, want_pids, channel, tries=40):
    """Opens held streams until each pid in `want_pids` holds at least one;
    returns pid -> streams (every stream opened).

    The workers share one listening socket, and an idle machine may let the
    same worker win every accept. When a stream lands on a worker already
    covered, the next one is opened while a slow view keeps some worker's
    loop busy (it serves views inline), so another worker takes it."""
    from realtime_clients import SSEClient
    held = {}
    sleepers = []
    try:
        for _ in range(tries):
            c = SSEClient(port, f"/stream?channel={channel}").read_head()
            assert c.status == 200, c.head
            held.setdefault(int(c.headers["x-worker"]), []).append(c)
            if set(want_pids) <= set(held):
                break
            t = threading.Thread(target=get, args=(port, "/sleep?s=0.6"))
            t.start()
            sleepers.append(t)
            time.sleep(0.2)
    finally:
        for t in sleepers:
            t.join()
    assert set(want_pids) <= set(held), {p: len(s) for p, s in held.items()}
    return held


def publish(port, channel, n):
    status, body = get(port, f"/publish?channel={channel}&n={n}")
    assert status == 200, body
    return [int(x) for x in body.strip(b"[]").split(b",")]


def test_publications_reach_held_clients_in_every_worker(supervised):
    srv = supervised(["--workers", "2", "--realtime", "--blocking-threads", "0",
                      "--app-dir", str(FIXTURES), "hold_app:app"], workers=2)
    pids = worker_pids(srv.output)
    held = open_streams_on(srv.port, pids.values(), "news")
    # Publications come from whichever worker takes each request; the ids of
    # all of them come from the one shared counter.
    ids = []
    for _ in range(6):
        ids += publish(srv.port, "news", 2)
    assert ids == sorted(ids) and len(set(ids)) == 12, ids
    want = [("", f"event {i % 2}") for i in range(12)]
    for streams in held.values():
        for c in streams:
            assert c.wait(lambda c: len(c.events) >= 12), c.body
            assert c.events == want

    # A respawned worker reads the bus lane of the one it replaced.
    os.kill(pids[1], signal.SIGKILL)
    srv.wait_for(f"[parent] worker pid={pids[1]} killed by signal 9\n".encode())
    out = wait_count(srv, LOOP_LINE, 3)
    new = worker_pids(out)[1]
    assert new != pids[1]
    fresh = open_streams_on(srv.port, [new], "later")
    publish(srv.port, "later", 1)
    for c in fresh[new]:
        assert c.wait(lambda c: len(c.events) >= 1), c.body
        assert c.events == [("", "event 0")]
    for streams in list(held.values()) + list(fresh.values()):
        for c in streams:
            c.close()
    assert srv.stop() == 0
