# Bridge module part: parts.txt joins the parts in order into one namespace.


# ---------------------------------------------------------------------------
# Executor WebSockets
# ---------------------------------------------------------------------------
#
# By spawn_ws the host holds the ready 101; "websocket.accept" releases it
# ("ws_accept") and a close before that refuses the handshake ("ws_reject",
# a 403).  Outbound messages are "ws_send" events paced by the slot's send
# window; inbound ones arrive from the submit reader and are acknowledged as
# receive() consumes them, which reopens the loop's inbound window.
#
# A message whose frame would not fit one bus frame leaves as fragments:
# ("ws_send", slot, opcode, piece, fin) with opcode 0 after the first.  The
# loop forwards such a message inbound the same way: opcode bit 0x80 marks a
# piece that more pieces follow.  A client close arrives as opcode 8 with
# the close frame's payload.

_WS_FRAGMENT = 32 * 1024
# Largest payload sent as one frame: the bus frame also carries its 10-byte
# header, the control URL and the WebSocket frame header.
_WS_SINGLE_FRAME_MAX = 65536 - 128
_WS_MORE = 0x80
_WS_OP_CLOSE = 8
# A socket task that has not taken its disconnect message this long after
# the client went away is cancelled: it never reads, so nothing else ends it.
# Once a stop has begun, the lane's deadline rules instead (_finish_and_stop).
_WS_DISCONNECT_GRACE = 5.0
# Headers the handshake owns: an application cannot replace them in the 101.
_WS_HANDSHAKE_HEADERS = frozenset(('upgrade', 'connection', 'sec-websocket-accept',
                                   'sec-websocket-protocol', 'sec-websocket-extensions',
                                   'content-length', 'transfer-encoding'))


class ClientDisconnected(OSError):
    """Raised by websocket.send once the client has gone: frameworks turn
    an OSError from send into their disconnect (Starlette's
    WebSocketDisconnect), and a task that pushes in a loop ends."""


def _ws_gone_error():
    return ClientDisconnected('the WebSocket client has gone')


def _ws_frame_bytes(n):
    if n <= 125:
        return n + 2
    if n <= 65535:
        return n + 4
    return n + 10


def _ws_in_cost(n):
    cost = 10 + n
    return cost if cost < 65536 else 65536


def _ws_subprotocols(headers):
    for name, value in headers:
        if name == b'sec-websocket-protocol':
            out = []
            for piece in bytes(value).decode('latin-1').split(','):
                piece = piece.strip()
                if piece:
                    out.append(piece)
            return out
    return []


class _MessageQueue:
    """The part of asyncio.Queue a socket task's inbox uses, with its
    getter order and cancellation, on the namespace's loop: asyncio.Queue
    asks for the running loop on every wait, a system call per message."""

    __slots__ = ('items', 'getters')

    def __init__(self):
        import collections
        self.items = collections.deque()
        self.getters = collections.deque()

    def empty(self):
        return not self.items

    def put_nowait(self, item):
        self.items.append(item)
        self._wakeup_next()

    def _wakeup_next(self):
        getters = self.getters
        while getters:
            getter = getters.popleft()
            if not getter.done():
                getter.set_result(None)
                break

    async def get(self):
        while not self.items:
            getter = _loop.create_future()
            self.getters.append(getter)
            try:
                await getter
            except:  # noqa: E722 - as asyncio.Queue.get: any exit passes the wake-up on
                getter.cancel()
                try:
                    self.getters.remove(getter)
                except ValueError:
                    pass
                if self.items and not getter.cancelled():
                    self._wakeup_next()
                raise
        return self.items.popleft()


class _WSInbox:
    """Inbound side of one socket task: its queue of (message, cost)
    entries, the running total it acknowledged, and a message that is still
    arriving in pieces."""

    def __init__(self, slot):
        self.slot = slot
        self.queue = _MessageQueue()
        self.task = None
        self.consumed = 0
        self.partial = None      # [opcode, bytearray] of a message in pieces
        self.partial_cost = 0    # cost of its pieces not yet acknowledged
        self.bye = False         # the disconnect message is queued
        self.bye_taken = False   # ... and receive() has returned it
        self.bye_message = None

    def gone(self):
        # The socket is gone for this task, or the slot belongs to a newer one.
        task = self.task
        return (self.slot in _exec_disconnected or task is None
                or getattr(task, '_qv_disconnected', False)
                or _exec_slot_task.get(self.slot) is not task)

    def ended(self):
        # Gone, or the client's close frame arrived: nothing more is sent.
        return self.bye or self.gone()

    def ack(self, cost):
        if cost and not self.gone():
            self.consumed += cost
            _exec_put(('ws_ack', self.slot, self.consumed))

    def put_piece(self, opcode, payload):
        cost = _ws_in_cost(len(payload))
        more = bool(opcode & _WS_MORE)
        op = opcode & 0x7F
        if op != 0:
            if self.partial is not None:
                # A new message ends one left unfinished; its cost is freed.
                self.partial = None
                self.ack(self.partial_cost)
                self.partial_cost = 0
            if not more:
                self.queue.put_nowait((_ws_receive_message(op, payload), cost))
                return
            self.partial = [op, bytearray(payload)]
        elif self.partial is None:
            self.ack(cost)  # a continuation without its start: nothing to join
            return
        else:
            self.partial[1] += payload
        self.partial_cost += cost
        if not more:
            op, data = self.partial
            self.partial = None
            cost = self.partial_cost
            self.partial_cost = 0
            self.queue.put_nowait((_ws_receive_message(op, bytes(data)), cost))
            return
        # Earlier pieces are acknowledged only while nothing waits for the
        # application, so a reader that stops holds one message at most.
        if self.queue.empty():
            cost = self.partial_cost
            self.partial_cost = 0
            self.ack(cost)

    def disconnect(self, code):
        if self.bye:
            return
        self.bye = True
        self.bye_message = {'type': 'websocket.disconnect', 'code': code}
        self.queue.put_nowait((self.bye_message, 0))
        # A sender waiting for credit wakes and finds the socket gone.
        if self.task is not None and _exec_slot_task.get(self.slot) is self.task:
            evt = _exec_credit_evts.get(self.slot)
            if evt is not None:
                evt.set()
            _end_global_waits(self.slot)
        task = self.task
        if task is not None and not task.done():
            _loop.call_later(_WS_DISCONNECT_GRACE, self._overdue)

    def _overdue(self):
        if _stop_has_deadline[0] or _drain_begun():
            # The stop gives the task the rest of the lane's deadline, as
            # every other task: one busy saving a message finishes it.
            return
        task = self.task
        if task is not None and not task.done() and not self.bye_taken:
            task.cancel()


def _ws_receive_message(opcode, payload):
    if opcode == 1:
        return {'type': 'websocket.receive', 'text': bytes(payload).decode('utf-8', 'replace')}
    return {'type': 'websocket.receive', 'bytes': bytes(payload)}


def _ws_close_code(payload):
    if len(payload) >= 2:
        return int.from_bytes(payload[0:2], 'big')
    return 1005  # a close frame without a status code


def _exec_on_ws_message(slot, opcode, payload):
    inbox = _exec_ws_inbox.get(slot)
    if inbox is None:
        return
    if opcode == _WS_OP_CLOSE:
        inbox.disconnect(_ws_close_code(payload))
        return
    if inbox.bye:
        return
    inbox.put_piece(opcode, payload)


def spawn_ws(slot, path, query, protocol, headers, host='', port=0):
    scope = {
        'type': 'websocket',
        'asgi': {'version': '3.0', 'spec_version': '2.3'},
        'scheme': 'ws',
        'root_path': _root_path,
        'server': _scope_base['server'],
        'client': (host, port) if host else None,
        'http_version': protocol.rpartition('/')[2],
        'path': path,
        'raw_path': path.encode('utf-8', 'replace'),
        'query_string': query,
        'headers': headers,
        'subprotocols': _ws_subprotocols(headers),
        'state': dict(_lifespan_state),
    }
    inbox = _WSInbox(slot)
    task = _loop.create_task(_serve_one_ws(slot, scope, inbox))
    inbox.task = task
    _exec_tasks.add(task)
    _exec_slot_task[slot] = task
    _exec_disconnected.discard(slot)
    _exec_disconnects.pop(slot, None)
    # The handshake state is the new socket's: an earlier socket of the slot
    # may still linger, accepted, in its grace.
    _exec_ws_accepted.pop(slot, None)
    # Not a stream task: a disconnect reaches it as websocket.disconnect
    # rather than as a cancellation, so the application's clean-up runs.
    _exec_stream_tasks.pop(slot, None)
    _exec_ws_inbox[slot] = inbox
    # A socket is a stream from its start.
    task.add_done_callback(lambda done: _task_ended(slot, done, True, False))


async def _ws_spend(slot, nbytes, gone=None):
    """Waits for nbytes in the slot's and the shared send window, then
    charges both.  False when the socket went away meanwhile."""
    if gone is None:
        def gone():
            return _task_gone(slot)
    if _exec_credit_evts.get(slot) is None:
        return not gone()
    if nbytes > _ASGI_CREDIT_WINDOW:
        nbytes = _ASGI_CREDIT_WINDOW
    how = await _wait_credit(slot, nbytes, gone)
    if not how:
        return False
    if gone():
        if how == _SHARED:
            _give_global(nbytes)
        return False
    _charge(slot, nbytes, how)
    return True


def _ws_accept_headers(message):
    # (name, value) bytes pairs for the 101, without the handshake's own.
    out = []
    for item in message.get('headers') or ():
        name, value = item
        name = _header_text(name)
        if name.lower() in _WS_HANDSHAKE_HEADERS:
            continue
        out.append((name.encode('latin-1'), _header_text(value).encode('latin-1')))
    return out


def _ws_close_payload_reason(message):
    reason = message.get('reason') or ''
    if not isinstance(reason, str):
        raise TypeError('websocket.close reason must be str, not ' + type(reason).__name__)
    data = reason.encode('utf-8')
    # A control frame carries at most 125 bytes, two of them the code.
    if len(data) > 123:
        data = data[:123].decode('utf-8', 'ignore').encode('utf-8')
    return data


def _ws_close_code_of(message):
    code = message.get('code')
    if code is None:
        return 1000
    code = int(code)
    if code < 1000 or code > 4999:
        raise ValueError('websocket.close code must be in 1000..4999, got ' + str(code))
    return code


async def _serve_one_ws(slot, scope, inbox):
    import asyncio
    state = {'connected': False, 'resolved': False}
    lock = asyncio.Lock()

    async def receive():
        if not state['connected']:
            state['connected'] = True
            return {'type': 'websocket.connect'}
        if inbox.bye_taken:
            return inbox.bye_message
        message, cost = await inbox.queue.get()
        if message is inbox.bye_message:
            inbox.bye_taken = True
            return message
        inbox.ack(cost)
        if inbox.partial_cost and inbox.queue.empty():
            cost = inbox.partial_cost
            inbox.partial_cost = 0
            inbox.ack(cost)
        return message

    async def send(message):
        kind = message.get('type', '')
        if inbox.ended():
            if kind == 'websocket.send':
                raise _ws_gone_error()
            return
        if kind == 'websocket.accept':
            if state['resolved']:
                raise RuntimeError('websocket.accept after the handshake was already answered')
            subprotocol = message.get('subprotocol')
            if subprotocol is not None and not isinstance(subprotocol, str):
                raise TypeError('websocket.accept subprotocol must be str, not '
                                + type(subprotocol).__name__)
            extra = _ws_accept_headers(message)
            _exec_ws_accepted[slot] = True
            # The window exists before the 101 can leave: acks for a slot
            # without one are discarded.
            _exec_credits[slot] = _ASGI_CREDIT_WINDOW
            _exec_credit_evts[slot] = asyncio.Event()
            state['resolved'] = True
            _exec_put(('ws_accept', slot, subprotocol, extra))
        elif kind == 'websocket.send':
            if _exec_ws_accepted.get(slot) is not True:
                raise RuntimeError('websocket.send before websocket.accept')
            data = message.get('bytes')
            if data is None:
                text = message.get('text')
                if text is None:
                    text = ''
                if not isinstance(text, str):
                    raise TypeError('websocket.send text must be str, not ' + type(text).__name__)
                payload = text.encode('utf-8')
                opcode = 1
            else:
                payload = _as_bytes(data)
                opcode = 2
            async with lock:
                if len(payload) <= _WS_SINGLE_FRAME_MAX:
                    if not await _ws_spend(slot, _ws_frame_bytes(len(payload)), inbox.ended):
                        raise _ws_gone_error()
                    _exec_put(('ws_send', slot, opcode, payload))
                    return
                # Too large for one bus frame: fragments, none of another
                # message between them (the lock).
                view = memoryview(payload)
                total = len(payload)
                start = 0
                while start < total:
                    piece = bytes(view[start:start + _WS_FRAGMENT])
                    start += len(piece)
                    if not await _ws_spend(slot, _ws_frame_bytes(len(piece)), inbox.ended):
                        raise _ws_gone_error()
                    _exec_put(('ws_send', slot, opcode, piece, start >= total))
                    opcode = 0
        elif kind == 'websocket.close':
            if _exec_ws_accepted.get(slot) is True:
                code = _ws_close_code_of(message)
                reason = _ws_close_payload_reason(message)
                async with lock:
                    if not await _ws_spend(slot, _ws_frame_bytes(2 + len(reason)), inbox.ended):
                        return
                    if _exec_ws_accepted.pop(slot, None) is None:
                        return  # another task of the socket closed it meanwhile
                    _exec_put(('ws_close', slot, code, reason))
            elif not state['resolved']:
                state['resolved'] = True
                _exec_put(('ws_reject', slot))

    try:
        await _app(scope, receive, send)
    finally:
        if not inbox.gone():
            if _exec_ws_accepted.pop(slot, None) is True:
                # Returned (or raised) with the socket open: closed for it.
                _exec_put(('ws_close', slot, 1000, b''))
            elif not state['resolved']:
                # The held 101 must not keep the slot.
                _exec_put(('ws_reject', slot))
        elif not state['resolved'] and _exec_slot_task.get(slot) is inbox.task:
            # The client left before the handshake was answered: the slot is
            # still the loop's to free, and the held 101 goes with it.
            _exec_put(('gone', slot))
