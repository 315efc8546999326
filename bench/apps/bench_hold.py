# The fan-out benchmark's application: /events holds an SSE stream on the
# "bench" channel; /start forks a publisher that sends `rate` events/s of
# exactly `size` bytes for `seconds` through qvpub, each stamped with the
# monotonic clock and a sequence number, then exits.
import os
import time


def _publisher(rate, seconds, size):
    import qvpub
    total = rate * seconds
    pad = b"x" * (size - 36)
    t0 = time.monotonic()
    for seq in range(total):
        due = t0 + seq / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        qvpub.publish("bench", b"data: %019d %07d %s\n\n" % (time.monotonic_ns(), seq, pad))


def app(environ, start_response):
    path = environ["PATH_INFO"]
    if path == "/events":
        start_response("200 OK", [("qv-hold", "stream"), ("qv-channel", "bench")])
        return []
    if path == "/start":
        q = dict(p.split("=", 1) for p in environ.get("QUERY_STRING", "").split("&") if "=" in p)
        rate, seconds, size = int(q.get("rate", "1000")), int(q.get("seconds", "10")), int(q.get("size", "100"))
        if os.fork() == 0:
            try:
                _publisher(rate, seconds, size)
            finally:
                os._exit(0)
        start_response("200 OK", [("content-type", "text/plain")])
        return [b"started\n"]
    start_response("200 OK", [("content-type", "text/plain")])
    return [b"ok\n"]
