# Bridge module part: parts.txt joins the parts in order into one namespace.


# ---------------------------------------------------------------------------
# Buffered ASGI and lifespan
# ---------------------------------------------------------------------------

_is_asgi = False
_loop = None
_asyncio = None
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
    global _loop, _asyncio
    import asyncio
    _asyncio = asyncio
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
    if _loop is None:
        raise RuntimeError('no ASGI application installed: set_app() was not called')
    if _loop.is_closed():
        raise RuntimeError('the ASGI event loop of this bridge is closed (lifespan shut down)')
    return _loop.run_until_complete(_serve_one_buffered(_scope_from_environ(environ), body))
