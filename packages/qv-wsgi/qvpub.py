"""Publish events on the qvserve bus from a WSGI application.

    import qvpub
    qvpub.publish("news", "data: hello\\n\\n")

Every worker's event loop receives the frame and hands the payload to the
held streams of that channel. The server exports the bus before it forks its
workers: QV_BUS_WRITE_FDS (the write end of every worker's lane),
QV_SHARED_ID_ADDR (the shared page: the event-id counter, and from byte 64
one record per lane: the count of frames the lane lost, and the thread that
reads it) and QV_CORE_LIB (libqvcore, which takes the ids and writes the
lanes, holding a publisher back while a lane is full). Without the counter
the events go out with id -1.

A process the application starts inherits these variables, not what they
name: the counter is used only after libqvcore has checked that its page is
mapped in this process (a process forked without exec shares it), and only
descriptors that are sockets are written to. Such a process reaches the bus
when the lanes are passed to it (subprocess's pass_fds), with id -1.
"""

import ctypes
import os
import stat
import struct
import sys
import threading

__all__ = ["MAX_FRAME", "Publisher", "encode_frame", "publish"]

# One bus frame is one datagram of at most this many bytes.
MAX_FRAME = 65536
_HEADER = struct.Struct("<qH")  # event id, channel length


def _as_bytes(value, what):
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"qv publish {what} must be str or bytes, not {type(value).__name__}")


def encode_frame(event_id, channel, payload):
    """The bytes of one bus frame: id, channel length, channel, payload."""
    return _HEADER.pack(event_id, len(channel)) + channel + payload


def _parse_fds(text):
    return [fd for _, fd in _parse_lanes(text)]


def _parse_lanes(text):
    """(lane, fd) for each usable entry; the lane is its place in the list."""
    fds = []
    for lane, piece in enumerate(text.split(",")):
        piece = piece.strip()
        if not piece:
            continue
        try:
            fd = int(piece)
        except ValueError:
            continue  # a malformed entry must not take the other lanes down
        # An inherited number may name something else in this process (or
        # nothing): a bus lane is a socket.
        if fd >= 0 and _is_socket(fd):
            fds.append((lane, fd))
    return fds


def _is_socket(fd):
    try:
        return stat.S_ISSOCK(os.fstat(fd).st_mode)
    except OSError:
        return False


def _load_core(address_text, lib_path):
    """(libqvcore's publish, the shared page's address or 0, next id or None).

    Without the library there is no publish function; without a page this
    process owns (a process started by the application) there are no ids."""
    if not lib_path:
        return None, 0, None
    try:
        lib = ctypes.CDLL(lib_path)
        send = lib.qv_bus_publish
        send.restype = ctypes.c_int64
        send.argtypes = (ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32), ctypes.c_int32,
                         ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p,
                         ctypes.c_uint32, ctypes.c_int32)
        fetch_add = lib.qv_shared_fetch_add
        fetch_add.restype = ctypes.c_int64
        fetch_add.argtypes = (ctypes.c_uint64, ctypes.c_int64)
        owned = lib.qv_shared_page_owned
        owned.restype = ctypes.c_int
        owned.argtypes = (ctypes.c_uint64,)
    except Exception:
        return None, 0, None
    try:
        address = int(address_text) if address_text else 0
        # The address is only a number here: the page may be the server's,
        # not this process's (a process started by the application).
        if address <= 0 or owned(address) != 1:
            address = 0
    except Exception:
        address = 0
    next_id = (lambda: int(fetch_add(address, 1))) if address else None
    return send, address, next_id


def _may_wait():
    """False on a thread that runs an asyncio loop: its publications must
    not hold up the loop's other tasks."""
    aio = sys.modules.get("asyncio")
    return aio is None or aio._get_running_loop() is None


class Publisher:
    """The bus as the environment describes it, read once at construction."""

    def __init__(self, environ=None):
        env = os.environ if environ is None else environ
        self._lanes = _parse_lanes(env.get("QV_BUS_WRITE_FDS", ""))
        self._fds = [fd for _, fd in self._lanes]
        self._send, self._page, self._next_id = _load_core(env.get("QV_SHARED_ID_ADDR", ""),
                                                           env.get("QV_CORE_LIB", ""))
        n = len(self._lanes)
        self._fd_array = (ctypes.c_int32 * n)(*self._fds)
        self._lane_array = (ctypes.c_int32 * n)(*[lane for lane, _ in self._lanes])

    @property
    def active(self):
        """True when there is at least one bus lane to write to."""
        return bool(self._fds)

    def publish(self, channel, payload):
        """Send `payload` to every subscriber of `channel` on every worker.

        Returns the event id, or -1 when the channel is refused (it begins
        with the control byte 0x01 or is longer than 65535 bytes) or no
        counter is available. Raises ValueError when the frame would exceed
        65536 bytes.

        A lane that is full holds the publisher back until its loop has read
        enough, for at most one second; on an asyncio loop's thread, or on
        the thread of the event loop that reads a lane, it returns at once
        and the frame follows when the lane has room. In a process the
        application forked or started, which may leave at any moment, every
        publication waits until its frame is on every lane or counted lost,
        even on an asyncio loop's thread. A lane of another
        worker that takes nothing for a second (stopped, or busy that long)
        loses the frames that wait for it, and those after them until it
        takes one again; its loop then ends the held streams that may have
        missed them.
        """
        channel = _as_bytes(channel, "channel")
        payload = _as_bytes(payload, "payload")
        # Channels are often user input; a control byte there would address
        # connection slots on the receiving loop.
        if channel[:1] == b"\x01" or len(channel) > 65535:
            return -1
        if _HEADER.size + len(channel) + len(payload) > MAX_FRAME:
            if self._next_id is not None:
                self._next_id()  # the id is spent, as any publication's
            raise ValueError("qv publish frame exceeds 65536 bytes")
        if self._send is not None:
            return int(self._send(self._fd_array, self._lane_array, len(self._fds), self._page, channel,
                                  len(channel), payload, len(payload), 1 if _may_wait() else 0))
        # Without libqvcore: no ids, and a full lane is skipped.
        frame = encode_frame(-1, channel, payload)
        for fd in self._fds:
            try:
                os.write(fd, frame)
            except OSError:
                pass
        return -1


_default = None
_default_lock = threading.Lock()


def publish(channel, payload):
    """Publish through the process's bus (see Publisher.publish)."""
    global _default
    pub = _default
    if pub is None:
        with _default_lock:
            if _default is None:
                _default = Publisher()
            pub = _default
    return pub.publish(channel, payload)
