"""Slow readers for bench/overload.sh: N connections that each ask for URL
PATH once and never read the answer (a small receive buffer, so the server
holds what the kernel will not). Holds them until killed; prints "ready"
once every request is sent.

    python3 bench/slow_readers.py PORT PATH N"""
import signal
import socket
import sys
import time

port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
req = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
socks = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
print("ready", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    time.sleep(3600)
