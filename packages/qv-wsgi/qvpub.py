"""Publish events on the qvserve bus from a WSGI application.

    import qvpub
    qvpub.publish("news", "data: hello\\n\\n")

Every worker's event loop receives the frame and hands the payload to the
held streams of that channel. The server exports the bus before it forks its
workers: QV_BUS_WRITE_FDS (the write end of every worker's lane),
QV_SHARED_ID_ADDR (the shared page: the event-id counter, and from byte 64
one count per lane of the frames a full lane refused) and QV_CORE_LIB
(libqvcore, which increments them). Without the counter the events go out
with id -1.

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


# The lanes' drop counts begin this far into the shared page.
_LANE_DROPS_AT = 64


def _load_counter(address_text, lib_path):
    """(next id, count a drop on a lane), or None without an owned page."""
    if not address_text or not lib_path:
        return None
    try:
        lib = ctypes.CDLL(lib_path)
        fetch_add = lib.qv_shared_fetch_add
        fetch_add.restype = ctypes.c_int64
        fetch_add.argtypes = (ctypes.c_uint64, ctypes.c_int64)
        owned = lib.qv_shared_page_owned
        owned.restype = ctypes.c_int
        owned.argtypes = (ctypes.c_uint64,)
        address = int(address_text)
        # The address is only a number here: the page may be the server's,
        # not this process's (a process started by the application).
        if owned(address) != 1:
            return None
    except Exception:
        return None
    return (lambda: int(fetch_add(address, 1)),
            lambda lane: fetch_add(address + _LANE_DROPS_AT + 8 * lane, 1))


class Publisher:
    """The bus as the environment describes it, read once at construction."""

    def __init__(self, environ=None):
        env = os.environ if environ is None else environ
        self._lanes = _parse_lanes(env.get("QV_BUS_WRITE_FDS", ""))
        self._fds = [fd for _, fd in self._lanes]
        counter = _load_counter(env.get("QV_SHARED_ID_ADDR", ""), env.get("QV_CORE_LIB", ""))
        self._next_id, self._count_drop = counter if counter is not None else (None, None)

    @property
    def active(self):
        """True when there is at least one bus lane to write to."""
        return bool(self._fds)

    def publish(self, channel, payload):
        """Send `payload` to every subscriber of `channel` on every worker.

        Returns the event id, or -1 when the channel is refused (it begins
        with the control byte 0x01 or is longer than 65535 bytes) or no
        counter is available. Raises ValueError when the frame would exceed
        65536 bytes. A full or closed lane is skipped and the skip counted:
        that lane's loop ends the held streams that may have missed it.
        """
        channel = _as_bytes(channel, "channel")
        payload = _as_bytes(payload, "payload")
        # Channels are often user input; a control byte there would address
        # connection slots on the receiving loop.
        if channel[:1] == b"\x01" or len(channel) > 65535:
            return -1
        event_id = self._next_id() if self._next_id is not None else -1
        if _HEADER.size + len(channel) + len(payload) > MAX_FRAME:
            raise ValueError("qv publish frame exceeds 65536 bytes")
        frame = encode_frame(event_id, channel, payload)
        for lane, fd in self._lanes:
            try:
                os.write(fd, frame)
            except OSError:
                if self._count_drop is not None:
                    self._count_drop(lane)
        return event_id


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
