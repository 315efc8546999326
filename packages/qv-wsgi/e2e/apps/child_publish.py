"""Views that start a Python child with the server's environment, which
publishes through qvpub; and a held event stream to receive it on."""
import json
import os
import subprocess
import sys
from urllib.parse import parse_qs

CHILD = "import qvpub; print(qvpub.publish('kid', 'data: from the child\\n\\n'))"


def application(environ, start_response):
    query = parse_qs(environ.get("QUERY_STRING", ""))
    if environ["PATH_INFO"] == "/stream":
        start_response("200 OK", [("qv-hold", "stream"), ("qv-channel", "kid")])
        return [b""]
    # With ?pass=1 the child gets the bus lanes, as the README says a
    # process the application starts must.
    lanes = [int(fd) for fd in os.environ["QV_BUS_WRITE_FDS"].split(",")] if "pass" in query else []
    done = subprocess.run([sys.executable, "-c", CHILD], env=os.environ, pass_fds=lanes,
                          capture_output=True, timeout=30)
    body = json.dumps({"rc": done.returncode, "out": done.stdout.decode().strip(),
                       "err": done.stderr.decode()[-2000:]}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
