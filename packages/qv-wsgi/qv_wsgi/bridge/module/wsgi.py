# Bridge module part: parts.txt joins the parts in order into one namespace.

# ---------------------------------------------------------------------------
# WSGI road
# ---------------------------------------------------------------------------

_app = None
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
    global _stream_result, _stream_iter, _stream_first, _stream_written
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
                    return (call.status, call.headers, b''.join(written), False)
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
        out = b''.join(written) + chunks if written else chunks
        if call.headers is not None:
            return (call.status, call.headers, out, False)
        return ('500 Internal Server Error', [], out, False)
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
