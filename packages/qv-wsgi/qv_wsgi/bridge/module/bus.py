# Bridge module part: parts.txt joins the parts in order into one namespace.


# ---------------------------------------------------------------------------
# Publish/subscribe object offered at scope['state']['qv']
# ---------------------------------------------------------------------------

import weakref as _weakref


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
        self._send = None
        self._page = 0
        addr_text = os.environ.get('QV_SHARED_ID_ADDR', '')
        lib_path = os.environ.get('QV_CORE_LIB', '')
        if lib_path:
            try:
                import ctypes
                lib = ctypes.CDLL(lib_path)
                send = lib.qv_bus_publish
                send.restype = ctypes.c_int64
                send.argtypes = (ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32),
                                 ctypes.c_int32, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint32,
                                 ctypes.c_char_p, ctypes.c_uint32, ctypes.c_int32)
                fetch_add = lib.qv_shared_fetch_add
                fetch_add.restype = ctypes.c_int64
                fetch_add.argtypes = (ctypes.c_uint64, ctypes.c_int64)
                owned = lib.qv_shared_page_owned
                owned.restype = ctypes.c_int
                owned.argtypes = (ctypes.c_uint64,)
                self._fd_array = (ctypes.c_int32 * len(fds))(*fds)
                self._lane_array = (ctypes.c_int32 * len(lanes))(*lanes)
                self._send = send
                address = int(addr_text) if addr_text else 0
                # An inherited address names memory of another process.
                if address > 0 and owned(address) == 1:
                    self._page = address
                    self._next_id = lambda: int(fetch_add(address, 1))
            except Exception:
                # Ids stay -1; without the library, lanes are written here.
                self._next_id = None
                self._page = 0

    @property
    def active(self):
        return bool(self._fds)

    def publish(self, channel, payload):
        """Writes one bus frame to every lane; returns its event id, or -1
        for a refused channel (control byte first, or over 65535 bytes) or
        when no shared counter is available.  A task never waits: a lane
        that is full takes the frame when its loop has read enough
        (libqvcore moves it on); a lane of another worker that takes
        nothing for a second loses it, which its loop hears and ends the
        streams that may have missed it.  A thread of its own waits for
        room, for at most a second.  In a process the application forked
        (not the server's own), even a task waits until its frame is on
        every lane or counted lost: that process may leave at any moment,
        and its queue with it."""
        import asyncio
        import os
        channel = _pub_bytes(channel, 'channel')
        payload = _pub_bytes(payload, 'payload')
        # Channels are often user input: a control byte would address
        # connection slots on the receiving loop.  Refused, not raised, as
        # qvpub does, so the same channel behaves alike under WSGI and ASGI.
        if channel[:1] == _CONTROL_BYTE or len(channel) > 65535:
            return -1
        if 10 + len(channel) + len(payload) > _BUS_FRAME_MAX:
            if self._next_id is not None:
                self._next_id()  # the id is spent, as any publication's
            raise ValueError('qv publish frame exceeds 65536 bytes')
        if self._send is not None:
            # A task must not hold up its loop; a thread of its own may wait.
            may_wait = 1 if asyncio._get_running_loop() is None else 0
            return int(self._send(self._fd_array, self._lane_array, len(self._fds), self._page,
                                  channel, len(channel), payload, len(payload), may_wait))
        frame = b''.join(((-1).to_bytes(8, 'little', signed=True),
                          len(channel).to_bytes(2, 'little'), channel, payload))
        for fd in self._fds:
            try:
                os.write(fd, frame)
            except OSError:
                pass  # a full or dead lane does not stop the others
        return -1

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
        import asyncio
        self.channel = channel
        self._q = queue
        self._closed = False
        task = asyncio.current_task(_loop) if _loop is not None else None
        # The task that made it: a stop closes what its stopped tasks hold.
        self._owner = None
        if task is not None:
            self._owner = _weakref.ref(task)
            held = _qv_owned.get(task)
            if held is None:
                held = _qv_owned[task] = set()
            held.add(self)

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
        self._close()

    def _close(self):
        if self._closed:
            return
        self._closed = True
        owner = self._owner() if self._owner is not None else None
        held = _qv_owned.get(owner) if owner is not None else None
        if held is not None:
            held.discard(self)
            if not held:
                del _qv_owned[owner]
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
# Each task's open subscriptions, so that closing one task's costs nothing
# per other subscription (a stop's drain closes feeds one by one).
_qv_owned = _weakref.WeakKeyDictionary()


def _qv_close_owned_by(tasks):
    if not _qv_owned:
        return
    for task in tasks:
        held = _qv_owned.get(task)
        if held:
            for sub in list(held):
                sub._close()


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
