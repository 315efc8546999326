"""A process that the application starts inherits the server's environment
(the bus lanes' numbers and the shared counter page's address) but not the
server's memory: publishing from it must neither crash nor touch memory
that is not its own."""
import http.client
import json
import subprocess

import pytest

from qvserve_e2e import APPS, PYTHON, QVSERVE_BIN
from realtime_clients import SSEClient

CORE_LIB = str(__import__("pathlib").Path(QVSERVE_BIN).parent / "libqvcore.so")


def get_json(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("GET", path)
        r = c.getresponse()
        assert r.status == 200
        return json.loads(r.read())
    finally:
        c.close()


@pytest.mark.parametrize("flags", [[], ["--blocking-threads", "0"], ["--workers", "2"]],
                         ids=["pool", "loop", "workers"])
def test_a_child_with_the_servers_environment_publishes_without_the_counter(qvserve, flags):
    srv = qvserve(["--app-dir", str(APPS), *flags, "child_publish"])
    got = get_json(srv.port, "/child")
    assert (got["rc"], got["out"]) == (0, "-1"), got["err"]
    # The server itself still counts.
    assert get_json(srv.port, "/child")["rc"] == 0


def test_a_child_given_the_lanes_reaches_the_held_streams(qvserve):
    srv = qvserve(["--realtime", "--blocking-threads", "0", "--app-dir", str(APPS), "child_publish"])
    client = SSEClient(srv.port, "/stream").read_head()
    assert client.status == 200
    try:
        got = get_json(srv.port, "/child?pass=1")
        assert (got["rc"], got["out"]) == (0, "-1"), got["err"]
        assert client.wait(lambda c: len(c.events) >= 1), client.body
        assert client.events == [("", "from the child")]
    finally:
        client.close()


@pytest.mark.parametrize("address", ["4096", "8", "140737488351232", "18446744073709547520", "12345", "x"])
def test_a_script_with_a_junk_address_publishes_with_id_minus_one(address):
    env = {"QV_SHARED_ID_ADDR": address, "QV_CORE_LIB": CORE_LIB, "QV_BUS_WRITE_FDS": "0,1,2,99",
           "PYTHONPATH": str(__import__("pathlib").Path(QVSERVE_BIN).parent)}
    done = subprocess.run([PYTHON, "-c", "import qvpub; print(qvpub.publish('c', 'data: x'))"],
                          env=env, capture_output=True, timeout=60)
    # Nothing but the answer reaches descriptor 1: it is no bus lane.
    assert (done.returncode, done.stdout) == (0, b"-1\n"), done.stderr
