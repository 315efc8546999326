"""Memory a burst of large requests or responses grew goes back to the
system once their connections close: the server's resident size comes back
near its idle figure (read from /proc/<pid>/status; the bounds are generous,
nothing here is a timing measurement)."""
import socket
import time

from qvserve_e2e import APPS

PLAIN = ["--blocking-threads", "0", "--app-dir", str(APPS)]
MIB = 1024 * 1024
CLIENTS = 60


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def settled_rss(pid, below, timeout=15):
    """Polls until the resident size is below `below` or `timeout` passes;
    returns the last figure."""
    deadline = time.monotonic() + timeout
    now = rss(pid)
    while now >= below and time.monotonic() < deadline:
        time.sleep(0.2)
        now = rss(pid)
    return now


def warm_up(port):
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass


def held_burst(pid, idle, open_client):
    """Opens CLIENTS connections with `open_client`; while they are held the
    server must grow by 2 MiB each, and once they close it must come back
    within 48 MiB of idle."""
    socks = []
    try:
        for _ in range(CLIENTS):
            socks.append(open_client())
        # Every connection's buffers are held before any client goes.
        grown = rss(pid)
        deadline = time.monotonic() + 30
        while grown < idle + CLIENTS * 2 * MIB and time.monotonic() < deadline:
            time.sleep(0.1)
            grown = rss(pid)
        assert grown >= idle + CLIENTS * 2 * MIB, (idle, grown)
    finally:
        for s in socks:
            s.close()
    after = settled_rss(pid, idle + 48 * MIB)
    assert after < idle + 48 * MIB, (idle // MIB, grown // MIB, after // MIB)


def test_memory_of_unfinished_uploads_returns(qvserve):
    srv = qvserve([*PLAIN, "memory_app"])
    pid = srv.proc.pid
    warm_up(srv.port)
    idle = rss(pid)
    head = (b"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (4 * MIB))
    piece = b"u" * 65536

    def unfinished_upload():
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
        s.sendall(head)
        sent = 0
        while sent < 4_000_000:
            s.sendall(piece)
            sent += len(piece)
        return s

    # The second burst too: an allocator that adapts to the first keeps
    # the second's buffers in its heap.
    for _ in range(2):
        held_burst(pid, idle, unfinished_upload)


def test_memory_of_responses_to_slow_readers_returns(qvserve):
    srv = qvserve([*PLAIN, "memory_app"])
    pid = srv.proc.pid
    warm_up(srv.port)
    idle = rss(pid)

    def slow_reader():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(b"GET /big HTTP/1.1\r\nHost: t\r\n\r\n")
        return s

    for _ in range(2):
        held_burst(pid, idle, slow_reader)
