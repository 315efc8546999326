# Bridge module, first part: parts.txt lists the parts, joined in order.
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
