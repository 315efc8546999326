"""Bus lanes and the shared id page as start-up makes them, for the tests of
both publishers (qvpub and the ASGI scope's object)."""
import ctypes
import mmap
import os
import pathlib
import socket

import pytest

REPO = pathlib.Path(__file__).resolve().parents[3]


def build_dir():
    bin_path = os.environ.get("QVSERVE_BIN")
    return pathlib.Path(bin_path).parent if bin_path else REPO / "build"


def core_lib():
    lib = build_dir() / "libqvcore.so"
    if not lib.is_file():
        pytest.skip(f"{lib} is not built")
    return str(lib)


class Lane:
    """One bus lane: a datagram socket pair, both ends non-blocking."""

    def __init__(self, sndbuf=262144):
        self.read, self.write = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        for s in (self.read, self.write):
            s.setblocking(False)
        self.write.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        self.read.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 262144)

    def frames(self):
        out = []
        while True:
            try:
                out.append(self.read.recv(70000))
            except BlockingIOError:
                return out

    def close(self):
        self.read.close()
        self.write.close()


@pytest.fixture
def lanes():
    made = [Lane(), Lane()]
    yield made
    for lane in made:
        lane.close()


@pytest.fixture
def page():
    """A shared anonymous page, as start-up maps and marks it, and its address."""
    m = mmap.mmap(-1, 4096, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ | mmap.PROT_WRITE)
    buf = (ctypes.c_char * 4096).from_buffer(m)
    mark = ctypes.CDLL(core_lib()).qv_shared_page_mark
    mark.argtypes = (ctypes.c_uint64,)
    assert mark(ctypes.addressof(buf)) == 0
    yield m, ctypes.addressof(buf)
    del buf
    m.close()
