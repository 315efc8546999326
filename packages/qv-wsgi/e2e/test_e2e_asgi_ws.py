"""End to end: ASGI WebSockets and publish/subscribe on the executor lane,
with a byte-level client, Python's `websockets` and Node's `ws`."""
import asyncio
import json
import os
import shutil
import socket
import struct
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from qvserve_e2e import APPS, REPO, qv_env
from ws_raw import RawWS, masked, wait_until

FORBIDDEN = b'{"error":"the application refused the WebSocket handshake"}'
NODE_DIR = Path(os.environ.get("QV_E2E_NODE_DIR", REPO / "build-e2e-node"))


def get(port, path, timeout=10):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.read()


def stats(port):
    return json.loads(get(port, "/stats"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def server(qvserve):
    srv = qvserve(["--app-dir", str(APPS), "ws_app:app"])
    yield srv


# --- handshake and close -----------------------------------------------------------------

def test_accept_gives_the_101_with_subprotocol_and_headers(server):
    ws = RawWS(server.port, "/echo", protocols="chat, superchat")
    assert ws.status == 101
    assert ws.headers["sec-websocket-protocol"] == "chat"
    assert ws.headers["x-ws-app"] == "echo"
    ws.send_text("h\u00e9llo")
    assert ws.recv_message() == (1, "h\u00e9llo".encode())
    ws.send_binary(b"\x00\xff" * 100)
    assert ws.recv_message() == (2, b"\x00\xff" * 100)
    ws.close(1000)
    assert ws.recv_message() == (8, struct.pack(">H", 1000))
    ws.shut()


@pytest.mark.parametrize("path", ["/reject", "/nowhere"])
def test_close_before_accept_is_the_403_json(server, path):
    ws = RawWS(server.port, path)
    assert ws.status == 403
    assert ws.headers["content-type"] == "application/json"
    assert ws.read_body(int(ws.headers["content-length"])) == FORBIDDEN
    assert "sec-websocket-accept" not in ws.headers
    ws.shut()


def left_open(port):
    """The server's connections on `port` whose client has closed its end
    while the server keeps its own open (CLOSE_WAIT)."""
    local = f":{port:04X}"
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for r in rows if r[1].endswith(local) and r[3] == "08")


def test_a_client_gone_before_the_handshake_is_answered_frees_its_connection(server):
    # The application neither accepts nor refuses; the clients leave first.
    # Their connections are closed on the server too, not kept for good.
    upgrade = (b"GET /unanswered HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    for i in range(3):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
            c.sendall(upgrade)
            wait_until(lambda: stats(server.port)["unanswered"] == i + 1)
    wait_until(lambda: len(stats(server.port)["disconnects"]) == 3)
    wait_until(lambda: left_open(server.port) == 0, timeout=20)
    # And the server goes on answering handshakes.
    ws = RawWS(server.port, "/echo")
    assert ws.status == 101
    ws.shut()


def test_server_close_with_code_and_reason_and_return_with_socket_open(server):
    ws = RawWS(server.port, "/echo")
    ws.send_text("close 4001 going away")
    assert ws.recv_message() == (8, struct.pack(">H", 4001) + b"going away")
    ws.shut()
    ws = RawWS(server.port, "/echo")
    ws.send_text("return")
    assert ws.recv_message() == (8, struct.pack(">H", 1000))
    ws.shut()


def test_send_before_accept_and_after_close_raise(server):
    ws = RawWS(server.port, "/early")
    assert ws.status == 101
    assert ws.recv_message() == (1, b"error: websocket.send before websocket.accept")
    ws.shut()
    ws = RawWS(server.port, "/late")
    assert ws.recv_message() == (8, struct.pack(">H", 1000))
    ws.shut()
    assert wait_until(lambda: stats(server.port)["late_error"]) == "websocket.send before websocket.accept"


def test_fragmented_client_message_with_a_ping_between(server):
    ws = RawWS(server.port, "/echo")
    text = "\u00e9" * 40
    data = text.encode()
    ws.send_frame(1, data[:3], fin=False)  # a character cut across fragments
    ws.send_frame(9, b"are you there")
    ws.send_frame(0, data[3:50], fin=False)
    ws.send_frame(0, data[50:], fin=True)
    fin, op, payload = ws.recv_frame()
    assert (fin, op, payload) == (True, 10, b"are you there")
    assert ws.recv_message() == (1, data)
    ws.close()
    ws.shut()


def end_connection(ws, ending, code):
    """Ends `ws` with a close frame of `code`, answered by the server's, or
    by vanishing without one."""
    if ending == "close":
        ws.close(code)
        assert ws.recv_message()[0] == 8
        ws.shut()
    else:
        ws.vanish()


@pytest.mark.parametrize("ending,code", [("close", 4000), ("vanish", 1006)])
def test_client_close_code_reaches_the_application(server, ending, code):
    ws = RawWS(server.port, "/echo")
    ws.send_text("x")
    assert ws.recv_message() == (1, b"x")
    end_connection(ws, ending, code)
    assert wait_until(lambda: code in stats(server.port)["disconnects"])


def test_inverted_mode_echoes_and_passes_close_codes(qvserve):
    # The inverted loop hands the disconnect to the application directly,
    # while the client's close code still waits on the submit channel.
    srv = qvserve(["--app-dir", str(APPS), "ws_app:app"], env=qv_env(QV_INVERTED="1"))
    for ending, code in (("close", 4000), ("close", 1000), ("vanish", 1006)):
        ws = RawWS(srv.port, "/echo")
        ws.send_text("x")
        assert ws.recv_message() == (1, b"x")
        ws.send_frame(2, b"\x00\xff")
        assert ws.recv_message() == (2, b"\x00\xff")
        end_connection(ws, ending, code)
        assert wait_until(lambda: stats(srv.port)["disconnects"][-1:] == [code])


def test_one_mib_both_ways(server):
    big = os.urandom(1 << 20)
    ws = RawWS(server.port, "/echo")
    ws.send_binary(big)
    assert ws.recv_message() == (2, big)
    ws.send_text("big %d" % (1 << 20))
    op, payload = ws.recv_message()
    assert op == 2 and payload == bytes(range(256)) * 4096
    ws.close()
    ws.shut()


# --- windows -------------------------------------------------------------------------------------

def test_a_client_that_does_not_read_makes_send_wait(server):
    base = rss_kib(server.proc.pid)
    ws = RawWS(server.port, "/flood?n=100", rcvbuf=65536)
    # Not reading: the sender runs ahead by the socket buffers and the
    # windows only, then waits.
    sent = wait_until(lambda: (lambda a: (time.sleep(0.5), a == stats(server.port)["flood_sent"] and a)[1])(
        stats(server.port)["flood_sent"]))
    assert sent < 128  # at most 8 of the 100 MiB are out: socket buffers and the windows
    assert rss_kib(server.proc.pid) - base < 64 * 1024
    got = 0
    while True:
        op, payload = ws.recv_message()
        if op == 8:
            break
        got += len(payload)
    assert got == 100 << 20
    assert stats(server.port)["flood_done"]
    assert rss_kib(server.proc.pid) - base < 64 * 1024
    ws.shut()


def test_a_slow_application_pauses_reading_from_the_client(server):
    ws = RawWS(server.port, "/slow", sndbuf=65536)
    ws.sock.setblocking(False)
    ws_frame = masked(2, b"z" * 65536)
    pushed = 0
    pending = b""
    deadline = time.monotonic() + 3
    while pushed < (64 << 20) and time.monotonic() < deadline:
        if not pending:
            pending = ws_frame
        try:
            n = ws.sock.send(pending)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        pending = pending[n:]
        if not pending:
            pushed += 1
    # The application reads nothing yet: the server stopped reading and the
    # client's sends block after the kernel buffers and the inbound window.
    assert pushed * 65536 < (8 << 20)
    assert stats(server.port)["slow_read"] == 0
    get(server.port, "/release")
    ws.sock.setblocking(True)
    if pending:
        ws.sock.sendall(pending)
        pushed += 1
    ws.send_text("done")
    assert ws.recv_message() == (1, str(pushed * 65536).encode())
    ws.close()
    ws.shut()


# --- library clients -----------------------------------------------------------------------------

def test_python_websockets_client(server):
    websockets = pytest.importorskip("websockets")

    async def main():
        uri = f"ws://127.0.0.1:{server.port}/echo"
        async with websockets.connect(uri, subprotocols=["chat"], max_size=None) as ws:
            assert ws.subprotocol == "chat"
            await ws.send("text")
            assert await ws.recv() == "text"
            await ws.send(b"\x01\x02")
            assert await ws.recv() == b"\x01\x02"
            big = os.urandom(1 << 20)
            await ws.send(big)
            assert await ws.recv() == big
            pong = await ws.ping(b"p")
            await asyncio.wait_for(pong, 10)
            await ws.send("close 4002 done here")
            with pytest.raises(websockets.ConnectionClosed) as info:
                await ws.recv()
            assert (info.value.rcvd.code, info.value.rcvd.reason) == (4002, "done here")

    asyncio.run(main())


NODE_SCRIPT = r"""
const WebSocket = require('ws');
const port = process.argv[2];
const out = [];
const ws = new WebSocket(`ws://127.0.0.1:${port}/echo`, ['chat']);
const big = Buffer.alloc(1 << 20);
for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 255;
let step = 0;
ws.on('open', () => {
  out.push('protocol ' + ws.protocol);
  ws.send('te', {fin: false});
  ws.send('xt', {fin: true});
});
ws.on('pong', (d) => { out.push('pong ' + d.toString()); ws.send(big); });
ws.on('message', (data, isBinary) => {
  step += 1;
  if (step === 1) { out.push('text ' + data.toString()); ws.ping('pp'); }
  else if (step === 2) { out.push('big ' + (isBinary && Buffer.compare(data, big) === 0)); ws.send('close 4003 node bye'); }
});
ws.on('close', (code, reason) => {
  out.push('close ' + code + ' ' + reason.toString());
  console.log(JSON.stringify(out));
});
ws.on('error', (e) => { console.log(JSON.stringify(['error ' + e.message])); process.exit(1); });
"""


def node_ws():
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        pytest.skip("node and npm are needed for the Node ws client test")
    if not (NODE_DIR / "node_modules" / "ws").is_dir():
        NODE_DIR.mkdir(parents=True, exist_ok=True)
        r = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--silent", "ws@8"],
                           cwd=NODE_DIR, capture_output=True, timeout=180)
        if r.returncode != 0 or not (NODE_DIR / "node_modules" / "ws").is_dir():
            pytest.skip("npm could not install ws: " + r.stderr.decode(errors="replace")[-300:])
    return node


def test_node_ws_client(server):
    node = node_ws()
    script = NODE_DIR / "echo_client.js"
    script.write_text(NODE_SCRIPT)
    r = subprocess.run([node, str(script), str(server.port)], cwd=NODE_DIR, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout.decode().strip().splitlines()[-1]) == [
        "protocol chat", "text text", "pong pp", "big true", "close 4003 node bye"]


# --- frameworks ----------------------------------------------------------------------------------

@pytest.mark.parametrize("attr", ["star", "fast"])
@pytest.mark.parametrize("ending,code", [("close", 1001), ("vanish", 1006)])
def test_framework_disconnect_clean_up_runs(qvserve, attr, ending, code):
    pytest.importorskip("starlette")
    if attr == "fast":
        pytest.importorskip("fastapi")
    srv = qvserve(["--app-dir", str(APPS), "ws_frameworks:" + attr])
    ws = RawWS(srv.port, "/ws")
    assert ws.status == 101
    ws.send_text("hi")
    assert ws.recv_message() == (1, (attr + ":hi").encode())
    end_connection(ws, ending, code)
    name = "starlette" if attr == "star" else "fastapi"
    assert wait_until(lambda: json.loads(get(srv.port, "/log"))) == [[name, code]]


# --- publish/subscribe ---------------------------------------------------------------------------

def test_publish_returns_the_id_and_every_subscription_gets_every_frame(server):
    a = RawWS(server.port, "/sub?c=news")
    b = RawWS(server.port, "/sub?c=news")
    wait_until(lambda: stats(server.port)["subscribed"] == 2)
    ids = [json.loads(get(server.port, f"/publish?c=news&d=m{i}"))["id"] for i in range(3)]
    assert ids == sorted(ids) and ids[0] >= 1 and len(set(ids)) == 3
    for ws in (a, b):
        assert [ws.recv_message() for _ in range(3)] == [(1, b"%d m%d" % (ids[i], i)) for i in range(3)]
    assert json.loads(get(server.port, "/publish?c=%01x&d=no")) == {"id": -1}
    assert json.loads(get(server.port, "/publish?c=news&n=70000")) == {
        "error": "qv publish frame exceeds 65536 bytes"}
    for ws in (a, b):
        ws.close()
        ws.shut()


def test_a_subscription_that_is_not_read_keeps_the_newest(server):
    ws = RawWS(server.port, "/sub?c=ticks&q=2&hold=1")
    wait_until(lambda: stats(server.port)["subscribed"] == 1)
    ids = [json.loads(get(server.port, f"/publish?c=ticks&d=t{i}"))["id"] for i in range(5)]
    wait_until(lambda: stats(server.port).get("newest_queued") == ids[4])
    ws.send_text("go")
    assert [ws.recv_message() for _ in range(2)] == [(1, b"%d t3" % ids[3]), (1, b"%d t4" % ids[4])]
    ws.close()
    ws.shut()


def test_a_publish_from_an_asgi_view_reaches_wsgi_sse_holds(qvserve):
    srv = qvserve(["--app-dir", str(APPS), "--realtime", "--blocking-threads", "0",
                   "--mount", "/w=hold_wsgi:app", "--mount", "/a=ws_app:app"])
    holds = []
    for _ in range(2):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        s.sendall(b"GET /w/hold?c=news HTTP/1.1\r\nhost: x\r\n\r\n")
        holds.append(s)
    for s in holds:
        head = b""
        while b": open" not in head:
            head += s.recv(65536)
        assert head.startswith(b"HTTP/1.1 200") and b"text/event-stream" in head
    event_id = json.loads(get(srv.port, "/a/publish?c=news&d=data%3A%20hello%0A%0A"))["id"]
    assert event_id >= 1
    for s in holds:
        got = b""
        while b"data: hello" not in got:
            chunk = s.recv(65536)
            assert chunk, got
            got += chunk
        s.close()
