# Bridge module part: parts.txt joins the parts in order into one namespace.


# ---------------------------------------------------------------------------
# Executor lane: requests as tasks on the namespace's persistent loop
# ---------------------------------------------------------------------------
#
# One thread owns the namespace and its _loop.  Jobs arrive on the lane's
# submit channel; everything said back goes through _port.dispatch(event),
# one tuple (kind, slot, ...) at a time, with one _port.flush() per loop
# iteration.  Streamed bodies are paced by two credit windows that the
# loop's stream acks refill.

_ASGI_CREDIT_WINDOW = 64 * 1024
_ASGI_CHUNK_SPLIT = 32 * 1024
_ASGI_TOTAL_WINDOW = 128 * 1024
_TAG_DISCONNECT = 1
_TAG_WS_MESSAGE = 2
_TAG_BUS_FRAME = 3
_TAG_JOB_BATCH = 4
_SUBMIT_READ = 65546

_port = None
_scope_base = {'type': 'http', 'asgi': {'version': '3.0', 'spec_version': '2.3'},
               'scheme': 'http', 'root_path': '', 'server': ('', 0), 'client': None}
_root_path = ''

_exec_tasks = set()
_exec_slot_task = {}
_exec_credits = {}
_exec_credit_evts = {}
_exec_disconnects = {}
_exec_disconnected = set()
_exec_stream_tasks = {}
_exec_global_credit = [_ASGI_TOTAL_WINDOW]
# Streams waiting for the shared window, oldest first, as [future, bytes,
# slot]. Credit that comes back is handed to them in that order: a stream
# whose own acks keep coming cannot take every byte of the shared window
# from streams that were waiting before it.
_exec_global_waiters = []
_exec_inflight = {}
# A stream whose client took nothing for _ASGI_STALL_AFTER seconds stops
# counting against the shared window: its bytes have left the channel and
# wait in the loop's outbox for that one client (bounded by its own
# window), so they must not hold back every other stream of the
# namespace. Its later acks pay off those bytes first.
_ASGI_STALL_AFTER = 1.0
_exec_stalled = {}   # slot -> bytes moved off the shared window, not yet acked
_exec_progress = {}  # slot -> loop time of the last ack, or of the first charge
# While anyone waits for the shared window, stalled streams are looked for
# every half stall time, whatever else happens meanwhile.
_exec_stall_timer = [None]
_flush_armed = [False]
# WebSocket tables, filled by the executor WebSocket side; the slot cleanup
# below already clears them.
_exec_ws_inbox = {}
_exec_ws_accepted = {}
_exec_submit_fd = [-1]
_exec_ack_fd = [-1]
_exec_recv = [None]
# What one recv_batch call has room for (the port's sizes): a shorter batch
# means the channel is empty.
_RECV_BATCH_SMALL = 64
_RECV_BATCH_LARGE = 16
_status_cache = {}


def set_scope_base(server_name, server_port, root_path=''):
    global _scope_base, _root_path
    port = _port_number(server_port)
    _root_path = root_path
    _scope_base = {'type': 'http',
                   'asgi': {'version': '3.0', 'spec_version': '2.3'},
                   'scheme': 'http',
                   'root_path': root_path,
                   'server': (server_name, port),
                   'client': None}


def set_port(port):
    global _port
    _port = port


def _status_string(code):
    text = _status_cache.get(code)
    if text is None:
        text = _status_text(code)
        _status_cache[code] = text
    return text


def _i64(data, start):
    return int.from_bytes(data[start:start + 8], 'little', signed=True)


# ---- readers ------------------------------------------------------------------

def asgi_executor_init(fd, ack_fd):
    if _loop is None:
        raise RuntimeError('asgi_executor_init: no ASGI application installed: set_app() was not called')
    _exec_submit_fd[0] = fd
    # The native port reads a burst of datagrams in one call.
    _exec_recv[0] = getattr(_port, 'recv_batch', None)
    _loop.add_reader(fd, _on_submit)
    if ack_fd >= 0:
        _exec_ack_fd[0] = ack_fd
        _loop.add_reader(ack_fd, _on_ack)


def _submit_failed():
    _loop.remove_reader(_exec_submit_fd[0])
    _exec_put(('job', -1))


def _on_submit():
    fd = _exec_submit_fd[0]
    recv = _exec_recv[0]
    if recv is None:
        _on_submit_reads(fd)
        return
    while True:
        batch = recv(fd, _SUBMIT_READ)
        if batch is None:
            _submit_failed()
            return
        for data in batch:
            if not _submit_one(data):
                _submit_failed()
                return
        if len(batch) < _RECV_BATCH_LARGE:
            return


def _on_submit_reads(fd):
    # A port without recv_batch: one read per datagram.
    import os
    while True:
        try:
            data = os.read(fd, _SUBMIT_READ)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            _submit_failed()
            return
        if not _submit_one(data):
            _submit_failed()
            return


def _submit_one(data):
    n = len(data)
    if n == 8:
        _exec_put(('job', _i64(data, 0)))
        return True
    first = data[0] if n else -1
    if n >= 9 and first == _TAG_JOB_BATCH and (n - 1) % 8 == 0:
        for slot in memoryview(data)[1:].cast('q'):
            _exec_put(('job', slot))
        return True
    if n == 9 and first == _TAG_DISCONNECT:
        _exec_on_disconnect(_i64(data, 1))
        return True
    if n >= 10 and first == _TAG_WS_MESSAGE:
        _exec_on_ws_message(_i64(data, 1), data[9], data[10:])
        return True
    if n >= 11 and first == _TAG_BUS_FRAME:
        event_id = _i64(data, 1)
        size = int.from_bytes(data[9:11], 'little')
        channel = data[11:11 + size].decode('utf-8', 'replace')
        _qv_dispatch(event_id, channel, data[11 + size:])
        return True
    return False


def _on_ack():
    fd = _exec_ack_fd[0]
    recv = _exec_recv[0]
    if recv is None:
        _on_ack_reads(fd)
        return
    while True:
        batch = recv(fd, 8)
        if batch is None:
            _loop.remove_reader(fd)
            return
        for data in batch:
            if len(data) < 8:
                return
            _ack_one(data)
        if len(batch) < _RECV_BATCH_SMALL:
            return


def _on_ack_reads(fd):
    import os
    while True:
        try:
            data = os.read(fd, 8)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            _loop.remove_reader(fd)
            return
        if len(data) < 8:
            return
        _ack_one(data)


def _ack_one(data):
    slot = int.from_bytes(data[0:4], 'little')
    n = int.from_bytes(data[4:8], 'little')
    credit = _exec_credits.get(slot)
    if credit is None and slot not in _exec_inflight and slot not in _exec_stalled:
        return  # no stream of the slot owes anything: a late ack is nobody's
    if credit is not None:
        credit += n
        _exec_credits[slot] = credit if credit < _ASGI_CREDIT_WINDOW else _ASGI_CREDIT_WINDOW
        evt = _exec_credit_evts.get(slot)
        if evt is not None:
            evt.set()
    _exec_progress[slot] = _loop.time()
    stalled = _exec_stalled.get(slot)
    if stalled:
        paid = n if n < stalled else stalled
        if stalled > paid:
            _exec_stalled[slot] = stalled - paid
        else:
            del _exec_stalled[slot]
        n -= paid
    inflight = _exec_inflight.get(slot, 0)
    refund = n if n < inflight else inflight
    if refund > 0:
        _exec_inflight[slot] = inflight - refund
        _give_global(refund)


# ---- the event pump -------------------------------------------------------------

def _exec_put(ev):
    stopping = _port.dispatch(ev)
    if not _flush_armed[0]:
        _flush_armed[0] = True
        _loop.call_soon(_flush)
    if stopping:
        _loop.create_task(_finish_and_stop())


def _flush():
    _flush_armed[0] = False
    _port.flush()


# At a stop the loop has closed every connection already, so a task still
# running can reach no client. A subscription a stopped task holds has no
# reader left: it is closed at once, which ends the async for a push-only
# feed waits in and lets the feed's own code after it run. Every task, a
# socket busy saving a message too, keeps what is left of the lane's stop,
# less _STOP_CANCEL_AHEAD, and is then cancelled, with _STOP_UNWIND for its
# finally clauses, so the lane ends and its lifespan shutdown runs.
_STOP_CANCEL_AHEAD = 1.0
_STOP_UNWIND = 0.5
# Set once a stop with a deadline began: that deadline, not a socket's
# disconnect grace, ends what is still running.
_stop_has_deadline = [False]


def _drain_begun():
    # The loop's stop has begun and this lane's stop job has not come yet:
    # a client gone now was closed by the stop, and the stop job follows.
    ask = getattr(_port, 'draining', None)
    return ask is not None and bool(ask())


def _stop_left():
    # Seconds until the owner stops waiting for this thread; None when it
    # waits without a limit (or the port cannot tell).
    ask = getattr(_port, 'stop_left_ms', None)
    left = ask() if ask is not None else None
    return None if left is None else left / 1000.0


async def _finish_and_stop():
    import asyncio
    left = _stop_left()
    if left is not None:
        _stop_has_deadline[0] = True
    # Each task that still holds a slot hears that its client is gone, so a
    # socket or a request waiting on its client ends by itself.
    for slot in list(_exec_slot_task):
        _exec_on_disconnect(slot)
    stopping = [t for t in _exec_tasks if not t.done()]
    _qv_close_owned_by(stopping)
    if stopping:
        if left is None:
            await asyncio.wait(stopping)
        else:
            _, pending = await asyncio.wait(stopping, timeout=max(0.0, left - _STOP_CANCEL_AHEAD))
            for task in pending:
                task.cancel()
            if pending:
                await asyncio.wait(pending, timeout=_STOP_UNWIND)
    # What the stopped tasks subscribed to while they finished.
    _qv_close_owned_by(stopping)
    await asyncio.sleep(0)
    _loop.stop()


def run_forever():
    if _loop is None:
        raise RuntimeError('run_forever: no ASGI application installed: set_app() was not called')
    _loop.run_forever()


def run_forever_inverted(backend_fd):
    # The native loop runs inside this asyncio loop: one non-blocking pass
    # whenever its kqueue is readable, one per tick (faster while it drains,
    # so the drain sees finished tasks soon), and a flush at the end of the
    # iteration that ran the pass. The drain runs in steps between asyncio
    # iterations, so tasks in flight can still finish their responses.
    if _loop is None:
        raise RuntimeError('run_forever_inverted: no ASGI application installed: set_app() was not called')
    done = [False]

    def stop():
        done[0] = True
        _loop.remove_reader(backend_fd)
        # The drain gave them their time; whatever is left has no connection.
        for task in list(_exec_tasks):
            task.cancel()
        _loop.create_task(_finish_and_stop())

    def one_pass():
        if done[0]:
            return
        if _port.pass_():
            stop()
            return
        if not _flush_armed[0]:
            _flush_armed[0] = True
            _loop.call_soon(_flush)

    def tick():
        if done[0]:
            return
        one_pass()
        if not done[0]:
            _loop.call_later(0.05 if _port.draining() else 1.0, tick)

    _loop.add_reader(backend_fd, one_pass)
    _loop.call_later(1.0, tick)
    _loop.run_forever()


# ---- requests ---------------------------------------------------------------------

_HTTP_VERSIONS = {'HTTP/1.1': '1.1', 'HTTP/1.0': '1.0'}


def spawn(slot, method, path, query, protocol, headers, body, host='', port=0):
    base = _scope_base
    version = _HTTP_VERSIONS.get(protocol)
    if version is None:
        version = protocol.rpartition('/')[2]
    # Built whole, in the order a copy of the base and its updates gave.
    scope = {'type': 'http', 'asgi': base['asgi'], 'scheme': base['scheme'],
             'root_path': base['root_path'], 'server': base['server'],
             'client': (host, port) if host else None,
             'method': method, 'path': path, 'raw_path': path.encode('utf-8', 'replace'),
             'query_string': query, 'http_version': version, 'headers': headers,
             'state': dict(_lifespan_state)}
    ex = _Exchange(slot, body)
    task = _loop.create_task(_serve_one_exec(ex, scope))
    ex.task = task
    _exec_tasks.add(task)
    _exec_slot_task[slot] = task
    # A disconnect seen before this task existed was the previous connection's.
    _exec_disconnected.discard(slot)
    _exec_disconnects.pop(slot, None)
    task.add_done_callback(ex.done)


_OWN = 1     # the bytes count against the slot's own window only
_SHARED = 2  # and against the shared window, taken already


async def _wait_credit(slot, n, gone):
    """Waits until the slot's own window holds n bytes, then, unless the
    stream is known to be stalled, takes n bytes of the shared window in
    turn. _OWN or _SHARED for _charge; 0, with nothing taken, when `gone()`
    says the stream went away meanwhile."""
    while _exec_credits.get(slot, 0) < n:
        if gone():
            return 0
        evt = _exec_credit_evts.get(slot)
        if evt is None:
            return 0
        evt.clear()
        await evt.wait()
    if _still_stalled(slot):
        return _OWN
    return await _take_global(slot, n, gone)


def _still_stalled(slot):
    # Found stalled, and no ack since: its next bytes go on within its own
    # window only. One ack and it counts against the shared window again.
    return slot in _exec_stalled and _loop.time() - _exec_progress.get(slot, 0) >= _ASGI_STALL_AFTER


def _credit_now(slot, n):
    # What _wait_credit would give without waiting; 0 when it must wait.
    if _exec_credits.get(slot, 0) < n:
        return 0
    if _still_stalled(slot):
        return _OWN
    if not _exec_global_waiters and _exec_global_credit[0] >= n:
        _exec_global_credit[0] -= n
        return _SHARED
    return 0


def _charge(slot, n, how):
    _exec_credits[slot] -= n
    if how == _OWN:
        # A stalled stream: its bytes wait for its own client, bounded by its
        # own window, and hold back no other stream.
        _exec_stalled[slot] = _exec_stalled.get(slot, 0) + n
        return
    inflight = _exec_inflight.get(slot, 0)
    if not inflight:
        _exec_progress[slot] = _loop.time()
    _exec_inflight[slot] = inflight + n


async def _take_global(slot, n, gone):
    # n bytes of the shared window (_SHARED): at once when nobody waits
    # before us and they are there, else in turn. _OWN when the stream was
    # found stalled while it waited; 0 when it went away.
    if not _exec_global_waiters and _exec_global_credit[0] >= n:
        _exec_global_credit[0] -= n
        return _SHARED
    fut = _loop.create_future()
    entry = [fut, n, slot]
    _exec_global_waiters.append(entry)
    _grant_global()
    _arm_stall_check()
    try:
        how = await fut
    except BaseException:
        if fut.done() and not fut.cancelled() and fut.result() == _SHARED:
            _give_global(n)
        elif entry in _exec_global_waiters:
            _exec_global_waiters.remove(entry)
            _grant_global()
        raise
    if how and gone():
        if how == _SHARED:
            _give_global(n)
        return 0
    return how


def _give_global(n):
    _exec_global_credit[0] += n
    _grant_global()


def _grant_global():
    # Hands the shared window to its waiters, oldest first, while the oldest
    # one's bytes are there.
    waiters = _exec_global_waiters
    while waiters:
        fut, n, _ = waiters[0]
        if fut.done():
            del waiters[0]
            continue
        if _exec_global_credit[0] < n:
            return
        del waiters[0]
        _exec_global_credit[0] -= n
        fut.set_result(_SHARED)


def _end_global_waits(slot, how=0):
    # The slot's waits for the shared window end with `how`: 0 for a slot
    # that went away, _OWN for a stream found stalled.
    waiters = _exec_global_waiters
    if not waiters:
        return
    for entry in [e for e in waiters if e[2] == slot]:
        waiters.remove(entry)
        if not entry[0].done():
            entry[0].set_result(how)
    _grant_global()


def _arm_stall_check():
    if _exec_stall_timer[0] is None:
        _exec_stall_timer[0] = _loop.call_later(_ASGI_STALL_AFTER / 2, _stall_check)


def _stall_check():
    _exec_stall_timer[0] = None
    if not _exec_global_waiters:
        return
    _release_stalled()
    if _exec_global_waiters:
        _arm_stall_check()


def _release_stalled():
    now = _loop.time()
    freed = 0
    for slot, n in list(_exec_inflight.items()):
        if n > 0 and now - _exec_progress.get(slot, now) >= _ASGI_STALL_AFTER:
            del _exec_inflight[slot]
            _exec_stalled[slot] = _exec_stalled.get(slot, 0) + n
            freed += n
            # It goes on within its own window, out of the others' way.
            _end_global_waits(slot, _OWN)
    if freed:
        _give_global(freed)


def _cancelled():
    import asyncio
    return asyncio.CancelledError()


async def _emit(slot, data, owner=None):
    view = memoryview(data)
    total = len(data)
    start = 0
    while start < total:
        piece = bytes(view[start:start + _ASGI_CHUNK_SPLIT])
        n = len(piece)
        if _task_gone(slot, owner):
            raise _cancelled()
        how = _credit_now(slot, n)
        if not how:
            how = await _wait_credit(slot, n, lambda: _task_gone(slot, owner))
            if how and _task_gone(slot, owner):
                if how == _SHARED:
                    _give_global(n)
                how = 0
            if not how:
                raise _cancelled()
        _charge(slot, n, how)
        _exec_put(('stream_chunk', slot, piece))
        start += n


# What a request task returns when its client left before any answer.
_GONE = object()


class _Exchange:
    # One request's state, shared by its receive and send: the request
    # task owns the slot, whichever task of the application calls send
    # (frameworks stream from a task of their own).
    __slots__ = ('slot', 'body', 'task', 'delivered', 'status', 'headers', 'streaming',
                 'finished', 'chunks', 'total')

    def __init__(self, slot, body):
        self.slot = slot
        self.body = body
        self.task = None
        self.delivered = False
        self.status = None
        self.headers = []
        self.streaming = False
        self.finished = False
        self.chunks = None
        self.total = 0

    def finish(self):
        # The response is complete: it has left (or is leaving) the
        # executor, and whatever the application does afterwards (a
        # background task) holds neither the client nor the slot. A
        # receive() from now on says http.disconnect, and a disconnect no
        # longer cancels the task.
        self.finished = True
        slot = self.slot
        if self.streaming and _exec_stream_tasks.get(slot) is self.task:
            del _exec_stream_tasks[slot]
        fut = _exec_disconnects.pop(slot, None)
        if fut is not None and not fut.done():
            fut.set_result(True)

    async def receive(self):
        if not self.delivered:
            self.delivered = True
            return {'type': 'http.request', 'body': self.body, 'more_body': False}
        if self.finished:
            return {'type': 'http.disconnect'}
        slot = self.slot
        # The client may have left before this wait began: no word will come.
        if _task_gone(slot, self.task):
            return {'type': 'http.disconnect'}
        fut = _exec_disconnects.get(slot)
        if fut is None:
            fut = _loop.create_future()
            _exec_disconnects[slot] = fut
        await _asyncio.shield(fut)
        return {'type': 'http.disconnect'}

    async def send(self, message):
        if self.finished:
            return
        kind = message.get('type', '')
        if kind == 'http.response.start':
            self.status = int(message.get('status', 500))
            self.headers = list(message.get('headers', []))
        elif kind == 'http.response.body':
            data = message.get('body', b'')
            chunk = _as_bytes(data) if data else b''
            more = message.get('more_body', False)
            slot = self.slot
            if self.streaming:
                if chunk:
                    await _emit(slot, chunk, self.task)
                if not more and not self.finished:
                    self.finish()
                    if not _task_gone(slot, self.task):
                        _exec_put(('stream_end', slot))
                return
            if more:
                if self.status is None:
                    raise RuntimeError('ASGI streamed a body chunk before http.response.start')
                me = self.task
                self.streaming = True
                _exec_stream_tasks[slot] = me
                _exec_credits[slot] = _ASGI_CREDIT_WINDOW
                _exec_credit_evts[slot] = _asyncio.Event()
                _exec_put(('stream_start', slot, _status_string(self.status), self.headers, b''))
                pending = self.chunks or ()
                self.chunks = None
                self.total = 0
                for piece in pending:
                    await _emit(slot, piece, me)
                if chunk:
                    await _emit(slot, chunk, me)
                return
            chunks = self.chunks
            if self.status is not None and chunks is None and len(chunk) <= _ASGI_BUFFER_CAP:
                # The whole body in one message: it leaves as it is.
                self.finish()
                _exec_put(('done', slot, _status_string(self.status), self.headers, chunk))
                return
            if chunk:
                if chunks is None:
                    chunks = self.chunks = []
                chunks.append(chunk)
                self.total += len(chunk)
                if self.total > _ASGI_BUFFER_CAP:
                    raise RuntimeError('ASGI response body exceeded the buffered bridge cap ('
                                       + str(_ASGI_BUFFER_CAP) + ' bytes)')
            if self.status is not None:
                # The last body message: the response leaves now.
                out = chunks[0] if len(chunks) == 1 else b''.join(chunks)
                self.chunks = None
                self.finish()
                _exec_put(('done', slot, _status_string(self.status), self.headers, out))

    def done(self, task):
        _task_ended(self.slot, task, self.streaming, self.finished)


async def _serve_one_exec(ex, scope):
    aborted = False
    try:
        await _app(scope, ex.receive, ex.send)
    except BaseException:
        aborted = True
        raise
    finally:
        if ex.streaming and not ex.finished and not _task_gone(ex.slot, ex.task):
            _exec_put(('stream_abort', ex.slot) if aborted else ('stream_end', ex.slot))
    if ex.streaming or ex.finished:
        # It returned after its answer left: nothing is left to say, so its
        # slot is freed now rather than by a done callback a turn later.
        ex.task.remove_done_callback(ex.done)
        _free_slot(ex.slot, ex.task)
        return None
    if ex.status is None:
        if _task_gone(ex.slot, ex.task):
            # It heard that its client left and stopped: nobody to answer.
            return _GONE
        raise RuntimeError('ASGI application completed without sending http.response.start')
    # Only a body that never came: the response is the head alone.
    return (_status_string(ex.status), ex.headers, b''.join(ex.chunks or ()))


def _free_slot(slot, task):
    # The task is over: it no longer holds its slot, unless a newer task
    # already took the slot over.
    _exec_tasks.discard(task)
    if _exec_slot_task.get(slot) is task:
        del _exec_slot_task[slot]
        _exec_cleanup_slot(slot)


def _task_ended(slot, task, streaming, answered):
    # A request or WebSocket task ended: its slot is freed, and what it left
    # is said once. After its head went out only an error is worth a note.
    _free_slot(slot, task)
    if streaming or answered:
        if not task.cancelled():
            exc = task.exception()
            # A client that left is no application error.
            if exc is not None and not isinstance(exc, ClientDisconnected):
                kind = 'stream_note' if streaming else 'late_note'
                _exec_put((kind, slot, type(exc).__name__ + ': ' + str(exc)))
        return
    _task_result(slot, task)


def _task_result(slot, task):
    # A task that ended before its response left: what it returned or raised.
    if task.cancelled():
        # Cancelled after its client left (as a stop does with what is
        # left): nobody to answer, and nothing went wrong.
        _exec_put(('gone', slot) if _task_gone(slot, task) else ('err', slot, 'cancelled'))
        return
    exc = task.exception()
    if exc is not None:
        _exec_put(('err', slot) + _error_report(exc, None))
        return
    result = task.result()
    if result is _GONE:
        _exec_put(('gone', slot))
        return
    status, headers, out = result
    _exec_put(('done', slot, status, headers, out))


# ---- slot ownership and disconnects ---------------------------------------------------

def _task_gone(slot, task=None):
    if slot in _exec_disconnected:
        return True
    if task is None:
        import asyncio
        task = asyncio.current_task(_loop)
    return task is not None and getattr(task, '_qv_disconnected', False)


def _refund(slot):
    _exec_stalled.pop(slot, None)
    _exec_progress.pop(slot, None)
    _end_global_waits(slot)
    n = _exec_inflight.pop(slot, 0)
    if n:
        _give_global(n)


def _exec_on_disconnect(slot):
    _exec_disconnected.add(slot)
    owner = _exec_slot_task.get(slot)
    if owner is not None:
        owner._qv_disconnected = True
        if _qv_owned and _drain_begun():
            # The drain closed the connection, and however long other
            # requests keep it going, nothing will read for this client
            # again: a push-only feed ends by its subscription now.
            _qv_close_owned_by((owner,))
    _refund(slot)
    fut = _exec_disconnects.get(slot)
    if fut is not None and not fut.done():
        fut.set_result(True)
    inbox = _exec_ws_inbox.get(slot)
    if inbox is not None:
        inbox.disconnect(1006)
    evt = _exec_credit_evts.get(slot)
    if evt is not None:
        evt.set()
    task = _exec_stream_tasks.get(slot)
    if task is not None and not task.done():
        task.cancel()


def _exec_on_disconnect_direct(slot):
    # The inverted loop calls in directly, while datagrams it sent before
    # (a client's close code, its last messages) may still wait on the
    # submit channel: take those first, so the order holds.
    if _exec_submit_fd[0] >= 0:
        _on_submit()
    _exec_on_disconnect(slot)


def _exec_cleanup_slot(slot):
    # Most requests never streamed nor upgraded: an empty table is passed
    # over without a call.
    if _exec_inflight or _exec_stalled or _exec_progress:
        _refund(slot)
    if _exec_credits:
        _exec_credits.pop(slot, None)
        _exec_credit_evts.pop(slot, None)
    if _exec_disconnects:
        _exec_disconnects.pop(slot, None)
    if _exec_disconnected:
        _exec_disconnected.discard(slot)
    if _exec_stream_tasks:
        _exec_stream_tasks.pop(slot, None)
    if _exec_ws_inbox:
        _exec_ws_inbox.pop(slot, None)
    if _exec_ws_accepted:
        _exec_ws_accepted.pop(slot, None)
