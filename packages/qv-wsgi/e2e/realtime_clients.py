"""Test-side clients for held connections.

`SSEClient` reads a held event stream over a raw socket and parses it the way
a browser's EventSource does (HTML Living Standard, "Parsing an event
stream"): lines end at CR LF, LF or CR; "data" lines append to the data
buffer, "id" sets the last event id, a blank line dispatches the event when
the data buffer is not empty, lines starting with ":" are comments.
"""
import socket
import time


class SSEClient:
    def __init__(self, port, path, headers=None, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nhost: 127.0.0.1\r\n{extra}\r\n".encode())
        self.raw = b""
        self.head = None
        self.status = None
        self.headers = {}
        self.events = []      # (last event id, data) per dispatched event
        self.comments = []
        self.closed = False
        self._text = ""
        self._data = []
        self._last_id = ""
        self._pending_cr = False

    def read_head(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.raw:
            if not self._recv(deadline):
                raise AssertionError(f"no head: {self.raw!r}")
        head, _, rest = self.raw.partition(b"\r\n\r\n")
        self.head = head
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.body = rest
        self._feed(rest.decode("utf-8", "replace"))
        return self

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(min(left, 1.0))
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return True
        except OSError:
            self.closed = True
            return False
        if not chunk:
            self.closed = True
            return False
        if self.head is None:
            self.raw += chunk
        else:
            self.body += chunk
            self._feed(chunk.decode("utf-8", "replace"))
        return True

    def _feed(self, text):
        # Split into lines at CR LF, LF or a lone CR, even across reads.
        for ch in text:
            if self._pending_cr:
                self._pending_cr = False
                if ch == "\n":
                    continue
            if ch == "\r":
                self._pending_cr = True
                self._line(self._text)
                self._text = ""
            elif ch == "\n":
                self._line(self._text)
                self._text = ""
            else:
                self._text += ch

    def _line(self, line):
        if line == "":
            if self._data:
                self.events.append((self._last_id, "\n".join(self._data)))
            self._data = []
            return
        if line.startswith(":"):
            self.comments.append(line[1:].lstrip(" "))
            return
        name, colon, value = line.partition(":")
        if colon and value.startswith(" "):
            value = value[1:]
        if name == "data":
            self._data.append(value)
        elif name == "id" and "\0" not in value:
            self._last_id = value

    def wait(self, predicate, timeout=10):
        """Reads until predicate(self) holds; False when the stream ended first."""
        deadline = time.monotonic() + timeout
        while not predicate(self):
            if not self._recv(deadline):
                return predicate(self)
        return True

    def wait_closed(self, timeout=10):
        deadline = time.monotonic() + timeout
        while not self.closed:
            if not self._recv(deadline) and not self.closed:
                return False
        return True

    def close(self):
        self.sock.close()
