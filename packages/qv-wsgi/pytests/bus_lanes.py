"""Bus lanes and the shared id page as start-up makes them, for the tests of
both publishers (qvpub and the ASGI scope's object)."""
import ctypes
import mmap
import os
import pathlib
import socket
import struct
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[3]

# The test process plays the server's part: its asyncio tasks never wait
# for a lane (a process the server did not name waits for its frames).
os.environ["QV_SERVER_PID"] = str(os.getpid())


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

    def read_frames(self, n, pause=0.0, timeout=60):
        """Reads until `n` frames came (or a deadline that only ends a hung
        test), pausing `pause` seconds between emptyings of the lane."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < n and time.monotonic() < deadline:
            out += self.frames()
            time.sleep(pause)
        return out

    def fill(self):
        """Sends until the lane refuses; how many datagrams went."""
        n = 0
        while True:
            try:
                self.write.send(b"f" * 1024)
            except BlockingIOError:
                return n
            n += 1

    def close(self):
        self.read.close()
        self.write.close()


@pytest.fixture
def lanes():
    made = [Lane(), Lane()]
    yield made
    for lane in made:
        lane.close()


# Lane i's record in the page: its count of lost frames, then its reader.
LANE_COUNT_AT = 24
LANES_AT = 64
LANE_BYTES = 16
PAGE_LANES = 8


def lost_on(m, lane):
    """The count of frames lane `lane` lost, in page `m`."""
    return struct.unpack_from("<q", m, LANES_AT + LANE_BYTES * lane)[0]


def name_reader(m, lane, native_id):
    """Records `native_id` as the thread whose loop reads lane `lane`."""
    struct.pack_into("<q", m, LANES_AT + LANE_BYTES * lane + 8, native_id)


@pytest.fixture
def page():
    """A shared anonymous page, as start-up maps and marks it (with records
    for PAGE_LANES lanes), and its address."""
    m = mmap.mmap(-1, 4096, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ | mmap.PROT_WRITE)
    buf = (ctypes.c_char * 4096).from_buffer(m)
    mark = ctypes.CDLL(core_lib()).qv_shared_page_mark
    mark.argtypes = (ctypes.c_uint64,)
    assert mark(ctypes.addressof(buf)) == 0
    struct.pack_into("<q", m, LANE_COUNT_AT, PAGE_LANES)
    yield m, ctypes.addressof(buf)
    del buf
    m.close()
