"""Clients for bench/idle_streams.sh.

  idle_streams.py hold PORT N     opens N keep-alive connections, each takes
                                  one answer of /gen whole, prints "ready",
                                  and keeps them open until stdin closes
  idle_streams.py health PORT N   N sequential health requests (/health) on
                                  keep-alive connections; prints "p50 p99" in ms
"""
import socket
import sys
import time


def read_answer(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("connection closed before the head")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lower = head.lower()
    if b"content-length:" in lower:
        n = int(lower.split(b"content-length:")[1].split(b"\r\n")[0])
        while len(rest) < n:
            rest += s.recv(65536)
        return head
    while not rest.endswith(b"0\r\n\r\n"):
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("connection closed inside a chunked body")
        rest += chunk
    return head


def hold(port, n):
    kept = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(b"GET /gen HTTP/1.1\r\nHost: bench\r\n\r\n")
        head = read_answer(s)
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit(head.decode("latin-1"))
        kept.append(s)
    print("ready", flush=True)
    sys.stdin.read()


def health(port, n):
    took = []
    s = None
    for i in range(n):
        if i % 50 == 0:  # below the per-connection request limit
            if s is not None:
                s.close()
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
        t = time.perf_counter()
        s.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n")
        read_answer(s)
        took.append(time.perf_counter() - t)
    s.close()
    took.sort()
    print("%.3f %.3f" % (took[len(took) // 2] * 1e3, took[min(len(took) - 1, int(len(took) * 0.99))] * 1e3))


if __name__ == "__main__":
    {"hold": hold, "health": health}[sys.argv[1]](int(sys.argv[2]), int(sys.argv[3]))
