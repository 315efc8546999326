# qvserve bridge module: the Python half of the bridge between the server and
# the application.
#
# The program carries this file's text and executes it once in each bridge's
# own namespace dict (builtins.exec(text, ns)); it is never imported as a
# module.  Every global below is therefore per bridge.  The text uses no
# backslash escapes, so it can be embedded as it is.
#
# Entry points the native host calls:
#   set_app(app, forced='auto', run_lifespan=True) -> 'asgi' | 'wsgi'
#   set_scope_base(server_name, server_port, root_path='') -> None
#   set_stream_capable(flag) -> None
#   run(environ, body) -> (status, headers, body, streamed) for WSGI,
#                         (status, headers, body) for ASGI
#   wsgi_stream_next() -> bytes (b'' at the end)
#   wsgi_stream_close() -> None
#   lifespan_shutdown() -> None (never raises)
#   detect_spec(module_name, attribute) -> 'asgi' | 'wsgi' (throw-away namespace)
#   set_port(port) -> None (or assign ns['_port'] directly)
#   asgi_executor_init(fd, ack_fd), run_forever(), spawn(...),
#   _exec_on_disconnect(slot): the executor lane (events go to _port);
#   spawn_ws(...): executor WebSockets; run_forever_inverted(fd) and
#   _exec_on_disconnect_direct(slot): the inverted mode.
#
# The module adds wsgi.input and wsgi.input_terminated to the environ itself.
# Response headers come back as str: WSGI native strings, and ASGI header
# bytes decoded Latin-1, so the host encodes both with Latin-1.
# Messages go to descriptor 1 as one write per line.

import io

_NL = chr(10)
_BytesIO = io.BytesIO

# ---------------------------------------------------------------------------
# WSGI road
# ---------------------------------------------------------------------------

_app = None
_body = b''
_stream_capable = False
_stream_result = None
_stream_iter = None
_stream_first = b''
_stream_written = None

# Largest WSGI body buffered whole, write() output included (the ASGI
# road's cap).
_WSGI_BUFFER_CAP = 16 * 1024 * 1024

_NOT_CALLABLE = ('the application object is not callable: expected a WSGI callable '
                 'app(environ, start_response) or an ASGI callable '
                 'async app(scope, receive, send), got ')


def _say(line):
    # One write per line, so lines of concurrent writers never interleave.
    import os
    os.write(1, (line.replace(_NL, ' ') + _NL).encode('utf-8', 'replace'))


def _error_report(exc, tb):
    # An application's error as the server reports it: "Class: text", and
    # the traceback from where this module last called into foreign code
    # (the application, past any event loop runner in between). An error
    # with no frame outside this module (the application could not even be
    # called, or the module refused its answer) has none.
    import traceback
    if tb is None:
        tb = exc.__traceback__
    ours = globals()
    start = None
    before_is_ours = True
    while tb is not None:
        is_ours = tb.tb_frame.f_globals is ours
        if before_is_ours and not is_ours:
            start = tb
        before_is_ours = is_ours
        tb = tb.tb_next
    tb = start
    text = str(exc)
    summary = type(exc).__name__ + (': ' + text if text else '')
    if tb is None:
        return summary, ''
    return summary, ''.join(traceback.format_exception(type(exc), exc, tb))


def _as_bytes(chunk):
    # bytes(5) would silently become five NUL bytes: only bytes-like items
    # are body data.
    if type(chunk) is bytes:
        return chunk
    if isinstance(chunk, (bytes, bytearray, memoryview)):
        return bytes(chunk)
    raise TypeError('response body items must be bytes, not ' + type(chunk).__name__)


def _close_result(result):
    close = getattr(result, 'close', None)
    if close is not None:
        close()


def run(environ, body):
    if _is_asgi:
        return _run_asgi(environ, body)
    return _run_wsgi(environ, body)


class _WSGICall:
    # One request's start_response and write(), and what they were given.
    # A class with slots costs less per request than closures over cells.
    # Made by _new_call, which fills every slot without a Python frame:
    # status and headers (None until start_response() is called; it always
    # stores a list), written (write() output), sent (the head went out),
    # held (body bytes held so far, write() output and pulled items: a
    # buffered body waits whole in memory until the application is done).
    __slots__ = ('status', 'headers', 'written', 'sent', 'held')

    def start_response(self, status, headers, exc_info=None):
        if exc_info is not None:
            try:
                if self.sent:
                    raise exc_info[1].with_traceback(exc_info[2])
            finally:
                exc_info = None
        elif self.headers is not None:
            raise AssertionError('start_response() called twice without exc_info')
        if type(headers) is not list:
            # Both the streaming test and the host walk the headers.
            headers = list(headers)
        self.status = status
        self.headers = headers
        return self.write

    def write(self, data):
        self.written.append(data)
        if not self.sent:
            try:
                self.held += len(data)
            except TypeError:
                return  # the join names the bad item
            if self.held > _WSGI_BUFFER_CAP:
                _over_wsgi_cap()


_new_call = object.__new__


def _run_wsgi(environ, body):
    global _body, _stream_result, _stream_iter, _stream_first, _stream_written
    if _app is None:
        raise RuntimeError('no application installed: set_app() was not called')
    environ['wsgi.input'] = _BytesIO(body)
    # The body is always complete here; without this Werkzeug reads a
    # chunked upload as empty.
    environ['wsgi.input_terminated'] = True
    call = _new_call(_WSGICall)
    call.status = None
    call.headers = None
    call.written = []
    call.sent = False
    call.held = 0
    result = _app(environ, call.start_response)
    written = call.written
    # The usual answer, a list or tuple of one bytes and nothing written:
    # it is the body as it is, and an exact list or tuple has no close().
    if ((type(result) is list or type(result) is tuple) and len(result) == 1
            and call.headers is not None and not written):
        body = result[0]
        if type(body) is bytes and len(body) <= _WSGI_BUFFER_CAP:
            _body = body
            return (call.status, call.headers, body, False)
    kept = False
    try:
        if call.headers is not None and _stream_this(result, environ, call.status, call.headers):
            it = iter(result)
            while True:
                try:
                    chunk = next(it)
                except StopIteration:
                    # Nothing but empty chunks: buffered after all.
                    _body = b''.join(written)
                    return (call.status, call.headers, _body, False)
                first = _as_bytes(chunk)
                if first:
                    break
            head = b''.join(written)
            _stream_first = head + first if head else first
            _stream_result = result
            _stream_iter = it
            # write() keeps appending here while the body streams.
            _stream_written = written
            del written[:]
            call.sent = True
            kept = True
            return (call.status, call.headers, b'', True)
        # Drain the iterable before joining what write() got: the generator
        # may itself call write().
        chunks = _join_capped(result, call)
        if written:
            _body = b''.join(written) + chunks
        else:
            _body = chunks
        if call.headers is not None:
            return (call.status, call.headers, _body, False)
        return ('500 Internal Server Error', [], _body, False)
    finally:
        if not kept:
            _close_result(result)


def _over_wsgi_cap():
    raise RuntimeError('WSGI response body exceeded the buffered bridge cap ('
                       + str(_WSGI_BUFFER_CAP) + ' bytes)')


def _join_capped(result, call):
    # A generator that never ends must not grow memory without bound while
    # the thread that pulls it hears nothing else. `call.held` counts
    # write() output too, which the generator may add between its items.
    if type(result) is list or type(result) is tuple:
        body = b''.join(result)
        call.held += len(body)
        if call.held > _WSGI_BUFFER_CAP:
            _over_wsgi_cap()
        return body
    try:
        it = iter(result)
    except TypeError:
        return b''.join(result)  # raises join's own text for a non-iterable
    chunks = []
    for chunk in it:
        chunks.append(chunk)
        try:
            call.held += len(chunk)
        except TypeError:
            pass  # the join below names the bad item
        if call.held > _WSGI_BUFFER_CAP:
            _over_wsgi_cap()
    return b''.join(chunks)


def _stream_this(result, environ, status, headers):
    if not _stream_capable:
        return False
    if isinstance(result, (bytes, bytearray, list, tuple)):
        return False
    if getattr(result, 'streaming', None) is False:
        return False
    if environ.get('REQUEST_METHOD') == 'HEAD':
        return False
    try:
        code = int(status[:3])
    except (TypeError, ValueError):
        return False
    if code < 200 or code == 204 or code == 304:
        return False
    for item in headers:
        name = item[0]
        if isinstance(name, str) and name.lower() in ('content-length', 'qv-hold'):
            return False
    return True


def set_stream_capable(flag):
    global _stream_capable
    _stream_capable = bool(flag)


def wsgi_stream_next():
    global _stream_first
    if _stream_iter is None:
        return b''
    if _stream_first:
        first = _stream_first
        _stream_first = b''
        return first
    while True:
        try:
            chunk = next(_stream_iter)
        except StopIteration:
            if _stream_written:
                out = b''.join(_stream_written)
                del _stream_written[:]
                return out
            return b''
        chunk = _as_bytes(chunk)
        if not chunk:
            continue
        if _stream_written:
            out = b''.join(_stream_written) + chunk
            del _stream_written[:]
            return out
        return chunk


def wsgi_stream_close():
    global _stream_result, _stream_iter, _stream_first, _stream_written
    result = _stream_result
    _stream_result = None
    _stream_iter = None
    _stream_first = b''
    _stream_written = None
    if result is not None:
        _close_result(result)


def set_app(app, forced='auto', run_lifespan=True):
    global _app, _is_asgi
    _app = app
    if forced == 'auto':
        _is_asgi = _detect(app) == 'asgi'
    else:
        _is_asgi = forced == 'asgi'
    if _is_asgi:
        _asgi_init(run_lifespan)
    return 'asgi' if _is_asgi else 'wsgi'


def _detect(app):
    import functools
    import inspect
    target = app
    while isinstance(target, functools.partial):
        target = target.func
    if not callable(target):
        raise ValueError(_NOT_CALLABLE + type(target).__name__)
    if inspect.iscoroutinefunction(target):
        return 'asgi'
    if inspect.iscoroutinefunction(getattr(target, '__call__', None)):
        return 'asgi'
    return 'wsgi'


def detect_spec(module_name, attribute):
    import importlib
    import traceback
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as e:
        missing = getattr(e, 'name', None)
        if missing and (missing == module_name or module_name.startswith(missing + '.')):
            raise
        text = type(e).__name__ + ': ' + str(e) + _NL + traceback.format_exc()
        raise RuntimeError(text) from None
    except Exception as e:
        text = type(e).__name__ + ': ' + str(e) + _NL + traceback.format_exc()
        raise RuntimeError(text) from None
    return _detect(getattr(module, attribute))


# ---------------------------------------------------------------------------
# Buffered ASGI and lifespan
# ---------------------------------------------------------------------------

_is_asgi = False
_loop = None
_lifespan_state = {}
_lifespan_rq = None
_lifespan_task = None
_lifespan_ok = False
_ASGI_BUFFER_CAP = 16 * 1024 * 1024
_ASGI_STREAM_GRACE = 10.0
_LIFESPAN_SHUTDOWN_WAIT = 5.0


def _now():
    import time
    return time.monotonic()


def _asgi_init(run_lifespan=True):
    global _loop
    import asyncio
    if _loop is None:
        try:
            import uvloop
            loop = uvloop.new_event_loop()
        except Exception:
            loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        _loop = loop
    if 'qv' not in _lifespan_state:
        _lifespan_state['qv'] = _QVBroadcast()
    if run_lifespan:
        _lifespan_startup()


def _lifespan_startup():
    global _lifespan_rq, _lifespan_task, _lifespan_ok
    import asyncio
    _lifespan_rq = asyncio.Queue()
    started = _loop.create_future()
    queue = _lifespan_rq
    app = _app
    scope = {'type': 'lifespan',
             'asgi': {'version': '3.0', 'spec_version': '2.0'},
             'state': _lifespan_state}

    async def receive():
        return await queue.get()

    async def send(message):
        if started.done():
            return
        kind = message.get('type')
        if kind == 'lifespan.startup.complete':
            started.set_result(True)
        elif kind == 'lifespan.startup.failed':
            text = message.get('message', '')
            if text is None:
                text = ''
            started.set_exception(RuntimeError('ASGI lifespan startup failed: ' + str(text)))

    async def lifespan():
        # Awaiting inside the task turns an application that cannot take
        # three arguments, or returns no awaitable, into one without lifespan.
        return await app(scope, receive, send)

    task = _loop.create_task(lifespan())
    _lifespan_task = task
    queue.put_nowait({'type': 'lifespan.startup'})
    _loop.run_until_complete(asyncio.wait({task, started},
                                          return_when=asyncio.FIRST_COMPLETED))
    if task.done() and not started.done():
        _lifespan_ok = False
        if not task.cancelled():
            exc = task.exception()
            if exc is not None:
                _say('qvserve: ASGI lifespan startup raised: ' + type(exc).__name__ + ': ' + str(exc))
        return
    try:
        _lifespan_ok = bool(started.result())
    except BaseException:
        # The namespace is dead: do not leave the lifespan task pending.
        _lifespan_ok = False
        _lifespan_task = None
        _cancel_and_close()
        raise


def _cancel_and_close():
    import asyncio
    loop = _loop
    if loop is None or loop.is_closed():
        return
    try:
        pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
        for t in pending:
            t.cancel()
        if pending:
            loop.run_until_complete(asyncio.wait(pending, timeout=_LIFESPAN_SHUTDOWN_WAIT))
        loop.run_until_complete(loop.shutdown_asyncgens())
    except BaseException:
        pass
    loop.close()


def lifespan_shutdown():
    global _lifespan_task
    import asyncio
    loop = _loop
    if loop is None or loop.is_closed():
        return
    task = _lifespan_task
    if _lifespan_ok and task is not None and not task.done():
        try:
            _lifespan_rq.put_nowait({'type': 'lifespan.shutdown'})
            # asyncio.wait never cancels on its time-out: the wait is shielded.
            loop.run_until_complete(asyncio.wait([task], timeout=_LIFESPAN_SHUTDOWN_WAIT))
        except BaseException:
            pass
    if task is not None and not task.done():
        task.cancel()
        try:
            loop.run_until_complete(asyncio.gather(task, return_exceptions=True))
        except BaseException:
            pass
    if task is not None and task.done() and not task.cancelled():
        # Shutdown reports nothing, and asyncio must not log it either.
        task.exception()
    _lifespan_task = None
    _cancel_and_close()


def _wsgi_bytes(text):
    # Environ values are Latin-1 tunnels; a mount prefix given as real text
    # still has to turn into bytes rather than fail every request.
    try:
        return text.encode('latin-1')
    except UnicodeEncodeError:
        return text.encode('utf-8')


def _port_number(value):
    try:
        return int(value)
    except (TypeError, ValueError):
        return 0


def _scope_from_environ(environ):
    script = _wsgi_bytes(environ.get('SCRIPT_NAME', ''))
    raw_path = script + _wsgi_bytes(environ.get('PATH_INFO', ''))
    headers = []
    for key, value in environ.items():
        if key.startswith('HTTP_'):
            name = key[5:].replace('_', '-').lower().encode('latin-1')
        elif key == 'CONTENT_TYPE':
            name = b'content-type'
        elif key == 'CONTENT_LENGTH':
            name = b'content-length'
        else:
            continue
        headers.append((name, value.encode('latin-1')))
    addr = environ.get('REMOTE_ADDR', '')
    if addr:
        client = (addr, _port_number(environ.get('REMOTE_PORT') or 0))
    else:
        client = None
    return {
        'type': 'http',
        'asgi': {'version': '3.0', 'spec_version': '2.3'},
        'http_version': environ.get('SERVER_PROTOCOL', 'HTTP/1.1').rpartition('/')[2],
        'method': environ.get('REQUEST_METHOD', 'GET'),
        'scheme': environ.get('wsgi.url_scheme', 'http'),
        'path': raw_path.decode('utf-8', 'replace'),
        'raw_path': raw_path,
        'query_string': _wsgi_bytes(environ.get('QUERY_STRING', '')),
        # Decoded as path is, so that path starts with root_path.
        'root_path': script.decode('utf-8', 'replace'),
        'headers': headers,
        'client': client,
        'server': (environ.get('SERVER_NAME', ''), _port_number(environ.get('SERVER_PORT') or 0)),
        'state': dict(_lifespan_state),
    }


def _status_text(code):
    import http.client
    return str(code) + ' ' + http.client.responses.get(code, '')


def _header_text(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).decode('latin-1')
    if isinstance(value, str):
        return value
    raise TypeError('ASGI header names and values must be bytes, not ' + type(value).__name__)


async def _serve_one_buffered(scope, body):
    import asyncio
    loop = asyncio.get_running_loop()
    state = {'delivered': False, 'status': None, 'headers': [], 'total': 0,
             'deadline': None, 'complete': False, 'waiter': None}
    chunks = []

    async def receive():
        if not state['delivered']:
            state['delivered'] = True
            return {'type': 'http.request', 'body': body, 'more_body': False}
        # No disconnect while the response is being produced (a racing
        # streamer would stop after one chunk); once it is complete the
        # connection is, for the application, over.
        if not state['complete']:
            if state['waiter'] is None:
                state['waiter'] = loop.create_future()
            await asyncio.shield(state['waiter'])
        return {'type': 'http.disconnect'}

    async def send(message):
        kind = message.get('type')
        if kind == 'http.response.start':
            state['status'] = int(message.get('status', 500))
            state['headers'] = list(message.get('headers', []))
        elif kind == 'http.response.body':
            data = message.get('body', b'')
            chunk = b'' if data is None else _as_bytes(data)
            if chunk:
                chunks.append(chunk)
                state['total'] += len(chunk)
                if state['total'] > _ASGI_BUFFER_CAP:
                    raise RuntimeError('ASGI response body exceeded the buffered bridge cap ('
                                       + str(_ASGI_BUFFER_CAP) + ' bytes)')
            if message.get('more_body', False):
                if state['deadline'] is None:
                    state['deadline'] = _now() + _ASGI_STREAM_GRACE
                elif _now() > state['deadline']:
                    raise RuntimeError(
                        'ASGI streaming response did not complete within '
                        + '%.0f' % _ASGI_STREAM_GRACE
                        + 's -- infinite streams (SSE/EventStream) are not supported by '
                        'the buffered ASGI bridge; see docs/WSGI_VS_ASGI.md section 8')
            else:
                state['complete'] = True
                waiter = state['waiter']
                if waiter is not None and not waiter.done():
                    waiter.set_result(None)

    await _app(scope, receive, send)
    if state['status'] is None:
        raise RuntimeError('ASGI application completed without sending http.response.start')
    headers = [(_header_text(name), _header_text(value)) for name, value in state['headers']]
    return (_status_text(state['status']), headers, b''.join(chunks))


def _run_asgi(environ, body):
    global _body
    if _loop is None:
        raise RuntimeError('no ASGI application installed: set_app() was not called')
    if _loop.is_closed():
        raise RuntimeError('the ASGI event loop of this bridge is closed (lifespan shut down)')
    status, headers, out = _loop.run_until_complete(
        _serve_one_buffered(_scope_from_environ(environ), body))
    _body = out
    return (status, headers, out)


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
_exec_global_evt = None
_exec_inflight = {}
# A stream whose client took nothing for _ASGI_STALL_AFTER seconds stops
# counting against the shared window: its bytes have left the channel and
# wait in the loop's outbox for that one client (bounded by its own
# window), so they must not hold back every other stream of the
# namespace. Its later acks pay off those bytes first.
_ASGI_STALL_AFTER = 1.0
_exec_stalled = {}   # slot -> bytes moved off the shared window, not yet acked
_exec_progress = {}  # slot -> loop time of the last ack, or of the first charge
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
    global _exec_global_evt
    import asyncio
    if _loop is None:
        raise RuntimeError('asgi_executor_init: no ASGI application installed: set_app() was not called')
    _exec_global_evt = asyncio.Event()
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
        for start in range(1, n, 8):
            _exec_put(('job', _i64(data, start)))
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
        _exec_global_credit[0] += refund
        _exec_global_evt.set()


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


async def _finish_and_stop():
    import asyncio
    if _exec_tasks:
        await asyncio.gather(*list(_exec_tasks), return_exceptions=True)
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

def spawn(slot, method, path, query, protocol, headers, body, host='', port=0):
    scope = dict(_scope_base)
    scope['method'] = method
    scope['path'] = path
    scope['raw_path'] = path.encode('utf-8', 'replace')
    scope['query_string'] = query
    scope['http_version'] = protocol.rpartition('/')[2]
    scope['headers'] = headers
    scope['client'] = (host, port) if host else None
    scope['state'] = dict(_lifespan_state)
    task = _loop.create_task(_serve_one_exec(slot, scope, body))
    _exec_tasks.add(task)
    _exec_slot_task[slot] = task
    # A disconnect seen before this task existed was the previous connection's.
    _exec_disconnected.discard(slot)
    _exec_disconnects.pop(slot, None)
    task.add_done_callback(_task_done(slot))


async def _wait_credit(slot, n, owner=None):
    # Both windows must hold n bytes; a slot that goes away ends the wait.
    while _exec_credits.get(slot, 0) < n:
        if _task_gone(slot, owner):
            raise _cancelled()
        evt = _exec_credit_evts.get(slot)
        if evt is None:
            raise _cancelled()
        evt.clear()
        await evt.wait()
    while _exec_global_credit[0] < n:
        if _task_gone(slot, owner):
            raise _cancelled()
        await _wait_global()


def _charge(slot, n):
    _exec_credits[slot] -= n
    _exec_global_credit[0] -= n
    inflight = _exec_inflight.get(slot, 0)
    if not inflight:
        _exec_progress[slot] = _loop.time()
    _exec_inflight[slot] = inflight + n


async def _wait_global():
    # Waits for shared credit; while none comes, streams that stopped moving
    # give theirs back.
    import asyncio
    _exec_global_evt.clear()
    try:
        await asyncio.wait_for(_exec_global_evt.wait(), _ASGI_STALL_AFTER / 2)
    except asyncio.TimeoutError:
        _release_stalled()


def _release_stalled():
    now = _loop.time()
    freed = 0
    for slot, n in list(_exec_inflight.items()):
        if n > 0 and now - _exec_progress.get(slot, now) >= _ASGI_STALL_AFTER:
            del _exec_inflight[slot]
            _exec_stalled[slot] = _exec_stalled.get(slot, 0) + n
            freed += n
    if freed:
        _exec_global_credit[0] += freed
        _exec_global_evt.set()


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
        if _exec_credits.get(slot, 0) < n or _exec_global_credit[0] < n:
            await _wait_credit(slot, n, owner)
        if _task_gone(slot, owner):
            raise _cancelled()
        _charge(slot, n)
        _exec_put(('stream_chunk', slot, piece))
        start += n


# What a request task returns when its client left before any answer.
_GONE = object()


async def _serve_one_exec(slot, scope, body):
    import asyncio
    # The request task owns the slot's state, whichever task of the
    # application calls send (frameworks stream from a task of their own).
    # Named loop: without one, asyncio asks the kernel for the pid each call.
    me = asyncio.current_task(_loop)
    state = {'delivered': False, 'status': None, 'headers': [], 'streaming': False, 'finished': False}
    chunks = []
    total = [0]

    def finish():
        # The response is complete: it has left (or is leaving) the
        # executor, and whatever the application does afterwards (a
        # background task) holds neither the client nor the slot. A
        # receive() from now on says http.disconnect, and a disconnect no
        # longer cancels the task.
        state['finished'] = True
        me._qv_answered = True
        if _exec_stream_tasks.get(slot) is me:
            del _exec_stream_tasks[slot]
        fut = _exec_disconnects.pop(slot, None)
        if fut is not None and not fut.done():
            fut.set_result(True)

    async def receive():
        if not state['delivered']:
            state['delivered'] = True
            return {'type': 'http.request', 'body': body, 'more_body': False}
        if state['finished']:
            return {'type': 'http.disconnect'}
        fut = _exec_disconnects.get(slot)
        if fut is None:
            fut = _loop.create_future()
            _exec_disconnects[slot] = fut
        await asyncio.shield(fut)
        return {'type': 'http.disconnect'}

    async def send(message):
        if state['finished']:
            return
        kind = message.get('type', '')
        if kind == 'http.response.start':
            state['status'] = int(message.get('status', 500))
            state['headers'] = list(message.get('headers', []))
        elif kind == 'http.response.body':
            data = message.get('body', b'')
            chunk = _as_bytes(data) if data else b''
            more = message.get('more_body', False)
            if state['streaming']:
                if chunk:
                    await _emit(slot, chunk, me)
                if not more and not state['finished']:
                    finish()
                    if not _task_gone(slot, me):
                        _exec_put(('stream_end', slot))
                return
            if more:
                if state['status'] is None:
                    raise RuntimeError('ASGI streamed a body chunk before http.response.start')
                state['streaming'] = True
                me._qv_streaming = True
                _exec_stream_tasks[slot] = me
                _exec_credits[slot] = _ASGI_CREDIT_WINDOW
                _exec_credit_evts[slot] = asyncio.Event()
                _exec_put(('stream_start', slot, _status_string(state['status']), state['headers'], b''))
                pending = chunks[:]
                del chunks[:]
                total[0] = 0
                for piece in pending:
                    await _emit(slot, piece, me)
                if chunk:
                    await _emit(slot, chunk, me)
                return
            if chunk:
                chunks.append(chunk)
                total[0] += len(chunk)
                if total[0] > _ASGI_BUFFER_CAP:
                    raise RuntimeError('ASGI response body exceeded the buffered bridge cap ('
                                       + str(_ASGI_BUFFER_CAP) + ' bytes)')
            if state['status'] is not None:
                # The last body message: the response leaves now.
                out = chunks[0] if len(chunks) == 1 else b''.join(chunks)
                del chunks[:]
                finish()
                _exec_put(('done', slot, _status_string(state['status']), state['headers'], out))

    aborted = False
    try:
        await _app(scope, receive, send)
    except BaseException:
        aborted = True
        raise
    finally:
        if state['streaming'] and not state['finished'] and not _task_gone(slot, me):
            _exec_put(('stream_abort', slot) if aborted else ('stream_end', slot))
    if state['streaming'] or state['finished']:
        return None
    if state['status'] is None:
        if _task_gone(slot, me):
            # It heard that its client left and stopped: nobody to answer.
            return _GONE
        raise RuntimeError('ASGI application completed without sending http.response.start')
    # Only a body that never came: the response is the head alone.
    return (_status_string(state['status']), state['headers'], b''.join(chunks))


def _task_done(slot):
    def done(task):
        _exec_tasks.discard(task)
        if _exec_slot_task.get(slot) is task:
            del _exec_slot_task[slot]
            _exec_cleanup_slot(slot)
        if getattr(task, '_qv_streaming', False) or getattr(task, '_qv_answered', False):
            if not task.cancelled():
                exc = task.exception()
                # A client that left is no application error.
                if exc is not None and not isinstance(exc, ClientDisconnected):
                    kind = 'stream_note' if getattr(task, '_qv_streaming', False) else 'late_note'
                    _exec_put((kind, slot, type(exc).__name__ + ': ' + str(exc)))
            return
        if task.cancelled():
            _exec_put(('err', slot, 'cancelled'))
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
    return done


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
    n = _exec_inflight.pop(slot, 0)
    if n:
        _exec_global_credit[0] += n
        if _exec_global_evt is not None:
            _exec_global_evt.set()


def _exec_on_disconnect(slot):
    _exec_disconnected.add(slot)
    owner = _exec_slot_task.get(slot)
    if owner is not None:
        owner._qv_disconnected = True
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
    _refund(slot)
    _exec_credits.pop(slot, None)
    _exec_credit_evts.pop(slot, None)
    _exec_disconnects.pop(slot, None)
    _exec_disconnected.discard(slot)
    _exec_stream_tasks.pop(slot, None)
    _exec_ws_inbox.pop(slot, None)
    _exec_ws_accepted.pop(slot, None)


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
        evt = _exec_credit_evts.get(self.slot)
        if evt is not None and self.task is not None and _exec_slot_task.get(self.slot) is self.task:
            evt.set()
        if _exec_global_evt is not None:
            _exec_global_evt.set()
        task = self.task
        if task is not None and not task.done():
            _loop.call_later(_WS_DISCONNECT_GRACE, self._overdue)

    def _overdue(self):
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
    task._qv_streaming = True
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
    task.add_done_callback(_task_done(slot))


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
    while _exec_credits.get(slot, 0) < nbytes:
        if gone():
            return False
        evt = _exec_credit_evts.get(slot)
        if evt is None:
            return False
        evt.clear()
        await evt.wait()
    while _exec_global_credit[0] < nbytes:
        if gone():
            return False
        await _wait_global()
    if gone():
        return False
    _charge(slot, nbytes)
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
