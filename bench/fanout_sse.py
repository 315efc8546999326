"""Fan-out of one bus channel to many held SSE clients (see fanout_sse.sh).

Starts qvserve --realtime on bench/apps/bench_hold.py, connects CLIENTS held
streams spread over PROCS client processes (native ones from
sse_fanout_client.cpp when NATIVE_CLIENT names the built binary, else Python
ones), measures the server's RSS per
idle held client, then lets a forked publisher send RATE events/s of SIZE
bytes for SECONDS. Each client counts every event; delays (publish stamp to
receive time, CLOCK_MONOTONIC) are taken on every event of every tenth
client. Prints one Markdown table.
"""
import multiprocessing as mp
import os
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QVSERVE = os.environ.get("QVSERVE", os.path.join(ROOT, "build-release", "qvserve"))
CLIENTS = int(os.environ.get("CLIENTS", "1000"))
PROCS = int(os.environ.get("PROCS", "4"))
RATE = int(os.environ.get("RATE", "1000"))
SECONDS = int(os.environ.get("SECONDS", "10"))
SIZE = int(os.environ.get("SIZE", "100"))
NATIVE_CLIENT = os.environ.get("NATIVE_CLIENT", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client_proc(port, first, count, ready, go, results):
    sel = selectors.DefaultSelector()
    socks = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /events HTTP/1.1\r\nhost: x\r\n\r\n")
        socks.append(s)
    for i, s in enumerate(socks):
        head = b""
        while b": open\n\n" not in head:
            head += s.recv(4096)
        s.setblocking(False)
        rest = head.split(b"\r\n\r\n", 1)[1].replace(b": open\n\n", b"", 1)
        assert not rest, rest
        sel.register(s, selectors.EVENT_READ, (first + i, rest))
    ready.put(count)
    go.wait()
    total = RATE * SECONDS
    counts = {first + i: 0 for i in range(count)}
    nbytes = {first + i: 0 for i in range(count)}
    tails = {first + i: b"" for i in range(count)}
    delays = []
    last_seq = {}
    gaps = 0
    done = 0
    deadline = time.monotonic() + SECONDS + 15
    while done < count and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            idx = key.data[0]
            try:
                chunk = key.fileobj.recv(262144)
            except BlockingIOError:
                continue
            if not chunk:
                sel.unregister(key.fileobj)
                done += 1
                continue
            # Events are exactly SIZE bytes and nothing else is sent (no
            # heartbeats), so bytes tell the count; only every tenth client
            # parses its events for delays and sequence gaps.
            nbytes[idx] += len(chunk)
            counts[idx] = nbytes[idx] // SIZE
            if idx % 10 == 0:
                now = time.monotonic_ns()
                buf = tails[idx] + chunk
                parts = buf.split(b"\n\n")
                tails[idx] = parts.pop()
                for ev in parts:
                    delays.append(now - int(ev[6:25]))
                    seq = int(ev[26:33])
                    if seq != last_seq.get(idx, -1) + 1:
                        gaps += 1
                    last_seq[idx] = seq
            if counts[idx] >= total:
                sel.unregister(key.fileobj)
                done += 1
    results.put((counts, delays, gaps))
    for s in socks:
        s.close()


class PythonClients:
    """PROCS Python processes, one selector each."""

    def __init__(self, port, per):
        self.ready, self.results, self.go_evt = mp.Queue(), mp.Queue(), mp.Event()
        self.procs, first = [], 0
        for n in per:
            p = mp.Process(target=client_proc, args=(port, first, n, self.ready, self.go_evt, self.results))
            p.start()
            self.procs.append(p)
            first += n

    def wait_ready(self):
        return sum(self.ready.get(timeout=120) for _ in self.procs)

    def go(self):
        self.go_evt.set()

    def collect(self):
        outs = [self.results.get(timeout=SECONDS + 60) for _ in self.procs]
        for p in self.procs:
            p.join(10)
        return outs


class NativeClients:
    """PROCS native client processes (bench/sse_fanout_client.cpp)."""

    def __init__(self, port, per):
        self.procs, first = [], 0
        for n in per:
            self.procs.append(subprocess.Popen(
                [NATIVE_CLIENT, str(port), str(first), str(n), str(RATE * SECONDS), str(SIZE), str(SECONDS)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE))
            first += n
        self.per = per

    def wait_ready(self):
        for p in self.procs:
            if p.stdout.readline() != b"ready\n":
                raise RuntimeError("a native client did not get ready")
        return sum(self.per)

    def go(self):
        for p in self.procs:
            p.stdin.write(b"go\n")
            p.stdin.flush()

    def collect(self):
        outs = []
        for p in self.procs:
            text, _ = p.communicate(timeout=SECONDS + 60)
            counts, delays, gaps = {}, [], 0
            for line in text.splitlines():
                kind, *rest = line.split()
                if kind == b"C":
                    counts[int(rest[0])] = int(rest[1])
                elif kind == b"D":
                    delays.append(int(rest[0]))
                elif kind == b"G":
                    gaps = int(rest[0])
            outs.append((counts, delays, gaps))
        return outs


def main():
    port = free_port()
    env = dict(os.environ, VELK_PYTHON=os.environ.get("VELK_PYTHON", "/usr/bin/python3"),
               QV_SSE_HEARTBEAT_MS="0")
    log = tempfile.TemporaryFile()
    srv = subprocess.Popen([QVSERVE, "--host", "127.0.0.1", "--port", str(port), "--realtime",
                            "--blocking-threads", "0", "--app-dir", os.path.join(ROOT, "bench", "apps"),
                            "bench_hold:app"], env=env, stdout=log, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1).read()
                break
            except OSError:
                time.sleep(0.05)
        rss_before = rss_kib(srv.pid)
        per = [CLIENTS // PROCS + (1 if i < CLIENTS % PROCS else 0) for i in range(PROCS)]
        clients = (NativeClients if NATIVE_CLIENT else PythonClients)(port, per)
        connected = clients.wait_ready()
        time.sleep(0.5)
        rss_held = rss_kib(srv.pid)
        cpu0, t0 = cpu_seconds(srv.pid), time.monotonic()
        clients.go()
        urllib.request.urlopen(f"http://127.0.0.1:{port}/start?rate={RATE}&seconds={SECONDS}&size={SIZE}").read()
        outs = clients.collect()
        elapsed = time.monotonic() - t0
        cpu = cpu_seconds(srv.pid) - cpu0
    finally:
        srv.send_signal(signal.SIGTERM)
        try:
            srv.wait(10)
        except subprocess.TimeoutExpired:
            srv.kill()
            srv.wait()
    log.seek(0)
    ended = log.read().count(b"outbox refused")
    counts = {}
    delays, gaps = [], 0
    for c, d, g in outs:
        counts.update(c)
        delays += d
        gaps += g
    total = RATE * SECONDS
    received = sum(counts.values())
    complete = sum(1 for v in counts.values() if v == total)
    delays.sort()

    def pct(q):
        return delays[min(len(delays) - 1, int(q * len(delays)))] / 1e6 if delays else float("nan")

    load = os.getloadavg()[0]
    print(f"clients: {'native' if NATIVE_CLIENT else 'Python'}, {PROCS} processes")
    print(f"| clients | events published | events delivered | clients with every event | delivered/s "
          f"| p50 delay | p99 delay | max delay | RSS per held client | server CPU | load avg |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    print(f"| {connected} | {total} ({RATE}/s x {SECONDS}s, {SIZE} B) | {received} | {complete} (gaps: {gaps}, ended for backpressure: {ended}) "
          f"| {received / elapsed:,.0f} | {pct(0.5):.2f} ms | {pct(0.99):.2f} ms | {delays[-1] / 1e6 if delays else 0:.2f} ms "
          f"| {(rss_held - rss_before) * 1024 / max(connected, 1) / 1024:.1f} KiB "
          f"| {100 * cpu / elapsed:.0f}% of a core | {load:.1f} |")
    return 0 if complete == CLIENTS else 1


if __name__ == "__main__":
    sys.exit(main())
