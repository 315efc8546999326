# Bridge module part: parts.txt joins the parts in order into one namespace.


# ---------------------------------------------------------------------------
# Publish/subscribe object offered at scope['state']['qv']
# ---------------------------------------------------------------------------

class _QVBroadcast:
    def __init__(self):
        import os
        raw = os.environ.get('QV_BUS_WRITE_FDS', '')
        fds = []
        lanes = []  # each fd's lane: its place in the variable
        for lane, piece in enumerate(raw.split(',')):
            piece = piece.strip()
            if not piece:
                continue
            try:
                fds.append(int(piece))
                lanes.append(lane)
            except ValueError:
                # The variable is ours; a stray entry must not fail set_app.
                continue
        self._fds = fds
        self._lanes = lanes
        self._next_id = None
        self._count_drop = None
        addr_text = os.environ.get('QV_SHARED_ID_ADDR', '')
        lib_path = os.environ.get('QV_CORE_LIB', '')
        if addr_text and lib_path:
            try:
                import ctypes
                lib = ctypes.CDLL(lib_path)
                fetch_add = lib.qv_shared_fetch_add
                fetch_add.restype = ctypes.c_int64
                fetch_add.argtypes = (ctypes.c_uint64, ctypes.c_int64)
                owned = lib.qv_shared_page_owned
                owned.restype = ctypes.c_int
                owned.argtypes = (ctypes.c_uint64,)
                address = int(addr_text)

                def next_id():
                    return int(fetch_add(address, 1))

                def count_drop(lane):
                    # The lanes' drop counts begin 64 bytes into the page.
                    fetch_add(address + 64 + 8 * lane, 1)
                # An inherited address names memory of another process.
                if owned(address) == 1:
                    self._next_id = next_id
                    self._count_drop = count_drop
            except Exception:
                self._next_id = None

    @property
    def active(self):
        return bool(self._fds)

    def publish(self, channel, payload):
        """Writes one bus frame to every lane; returns its event id, or -1
        for a refused channel (control byte first, or over 65535 bytes) or
        when no shared counter is available."""
        import os
        channel = _pub_bytes(channel, 'channel')
        payload = _pub_bytes(payload, 'payload')
        # Channels are often user input: a control byte would address
        # connection slots on the receiving loop.  Refused, not raised, as
        # qvpub does, so the same channel behaves alike under WSGI and ASGI.
        if channel[:1] == _CONTROL_BYTE or len(channel) > 65535:
            return -1
        event_id = self._next_id() if self._next_id is not None else -1
        if 10 + len(channel) + len(payload) > _BUS_FRAME_MAX:
            raise ValueError('qv publish frame exceeds 65536 bytes')
        frame = b''.join((event_id.to_bytes(8, 'little', signed=True),
                          len(channel).to_bytes(2, 'little'), channel, payload))
        for fd, lane in zip(self._fds, self._lanes):
            try:
                os.write(fd, frame)
            except OSError:
                # A full or dead lane does not stop the others; the count
                # tells that lane's loop, which ends the streams that may
                # have missed this frame.
                if self._count_drop is not None:
                    self._count_drop(lane)
        return event_id

    def subscribe(self, channel, max_queue=256):
        """An async iterator of (event id, payload bytes) for one channel;
        frames arrive on executor lanes only.  A full queue drops its
        oldest entry."""
        import asyncio
        if isinstance(channel, (bytes, bytearray, memoryview)):
            channel = bytes(channel).decode('utf-8')
        elif not isinstance(channel, str):
            raise TypeError('qv subscribe channel must be str or bytes, not ' + type(channel).__name__)
        if channel[:1] == chr(1):
            raise ValueError('qv subscribe channel may not begin with 0x01 '
                             '(reserved for internal control frames)')
        # asyncio reads 0 as unbounded: a forgotten subscription would grow
        # without limit.
        if type(max_queue) is not int or max_queue < 1:
            raise ValueError('qv subscribe max_queue must be a positive int')
        q = asyncio.Queue(maxsize=max_queue)
        _qv_subs.setdefault(channel, set()).add(q)
        return _QVSubscription(channel, q)


class _QVSubscription:
    def __init__(self, channel, queue):
        self.channel = channel
        self._q = queue
        self._closed = False

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self._closed:
            raise StopAsyncIteration
        item = await self._q.get()
        if item is None:
            # aclose() woke this reader.
            raise StopAsyncIteration
        return item

    async def aclose(self):
        if self._closed:
            return
        self._closed = True
        subs = _qv_subs.get(self.channel)
        if subs is not None:
            subs.discard(self._q)
            if not subs:
                del _qv_subs[self.channel]
        # A reader waiting in __anext__ ends instead of waiting forever.
        _queue_put_newest(self._q, None)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.aclose()
        return False


_qv_subs = {}
_CONTROL_BYTE = bytes([1])
_BUS_FRAME_MAX = 65536


def _pub_bytes(value, what):
    if isinstance(value, str):
        return value.encode('utf-8')
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError('qv publish ' + what + ' must be str or bytes, not ' + type(value).__name__)


def _queue_put_newest(q, item):
    import asyncio
    if q.full():
        try:
            q.get_nowait()
        except asyncio.QueueEmpty:
            pass
    q.put_nowait(item)


def _qv_dispatch(event_id, url, frame):
    subs = _qv_subs.get(url)
    if not subs:
        return
    item = (event_id, bytes(frame))
    for q in list(subs):
        try:
            # Drop-oldest: a slow consumer must not grow memory.
            _queue_put_newest(q, item)
        except Exception:
            pass
