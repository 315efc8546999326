"""WebSocket echo round trips against qvserve's ASGI executor and uvicorn.

CLIENTS connections spread over PROCS client processes each send a SIZE-byte
binary message and wait for its echo, for SECONDS, after WARMUP seconds of
the same that are not counted (FIRST_WARMUP more before the first server). Prints round trips per
second, p50/p99 round-trip time and the server's CPU seconds. The clients
offer no compression, so both servers echo the same bytes; a last row runs
uvicorn again against clients that offer permessage-deflate, as the
websockets client does by default (uvicorn accepts it and compresses every
message; qvserve declines it, so its row would not change). CORE pins
each server to those cores (taskset list, e.g. 0) and CLIENT_CORES the
client processes (e.g. 2-5); unset, nothing is pinned.

    QVSERVE=build-release/qvserve python3 bench/asgi_ws_echo.py
    CORE=0 CLIENT_CORES=2-5 python3 bench/asgi_ws_echo.py
"""
import asyncio
import multiprocessing
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = int(os.environ.get("CLIENTS", "64"))
PROCS = int(os.environ.get("PROCS", "4"))
SECONDS = float(os.environ.get("SECONDS", "5"))
SIZE = int(os.environ.get("SIZE", "100"))
WARMUP = float(os.environ.get("WARMUP", "3"))
FIRST_WARMUP = float(os.environ.get("FIRST_WARMUP", "20"))
first = [True]
PY = os.environ.get("VELK_PYTHON", "/usr/bin/python3")
CORE = os.environ.get("CORE", "")
CLIENT_CORES = os.environ.get("CLIENT_CORES", "")


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("server exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not listen")


def client_proc(port, n, out, seconds, deflate):
    import websockets
    if CLIENT_CORES:
        os.sched_setaffinity(0, cpu_list(CLIENT_CORES))

    async def one(stop, rtts):
        compression = "deflate" if deflate else None
        async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None,
                                      compression=compression) as ws:
            payload = os.urandom(SIZE)
            while time.monotonic() < stop:
                t0 = time.perf_counter()
                await ws.send(payload)
                await ws.recv()
                rtts.append(time.perf_counter() - t0)

    async def main():
        rtts = []
        stop = time.monotonic() + seconds
        # A client that fails is reported, not waited for for ever.
        for r in await asyncio.gather(*(one(stop, rtts) for _ in range(n)), return_exceptions=True):
            if isinstance(r, BaseException):
                print(f"client failed: {r!r}", file=sys.stderr)
        return rtts

    try:
        out.put(asyncio.run(main()))
    except BaseException as e:
        print(f"client process failed: {e!r}", file=sys.stderr)
        out.put([])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def round_trips(port, seconds, deflate):
    q = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client_proc,
                                     args=(port, CLIENTS // PROCS, q, seconds, deflate))
             for _ in range(PROCS)]
    for p in procs:
        p.start()
    rtts = []
    for _ in procs:
        rtts += q.get()
    for p in procs:
        p.join()
    return rtts


def run(name, argv, env, deflate=False):
    port = free_port()
    argv = [a.replace("PORT", str(port)) for a in argv]
    if CORE:
        argv = ["taskset", "-c", CORE] + argv
    proc = subprocess.Popen(argv, cwd=os.path.join(HERE, "apps"), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        # Clients on cores that were idle run at half their rate for their
        # first 10-20 s on this VM, whichever server they meet: the first
        # server's clients warm up longer, and every run after a short
        # round that is thrown away.
        round_trips(port, WARMUP + (FIRST_WARMUP if first[0] else 0), deflate)
        first[0] = False
        cpu0 = cpu_seconds(proc.pid)
        rtts = round_trips(port, SECONDS, deflate)
        cpu = cpu_seconds(proc.pid) - cpu0
    finally:
        proc.terminate()
        proc.wait(10)
    rtts.sort()
    pct = lambda p: rtts[min(len(rtts) - 1, int(p * len(rtts)))] * 1000
    per = cpu / len(rtts) * 1e6 if rtts else 0.0
    print(f"{name:16s} {len(rtts) / SECONDS:9.0f} round trips/s   p50 {pct(0.5):6.2f} ms"
          f"   p99 {pct(0.99):6.2f} ms   server CPU {cpu:5.2f} s ({per:.1f} µs per round trip)")


def main():
    qvserve = os.environ.get("QVSERVE", os.path.join(HERE, "..", "build-release", "qvserve"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
    env["VELK_PYTHON"] = PY
    pinned = f", server on CPU {CORE}" if CORE else ""
    pinned += f", clients on CPUs {CLIENT_CORES}" if CLIENT_CORES else ""
    print(f"{CLIENTS} clients in {PROCS} processes, {SIZE}-byte messages, {SECONDS:.0f} s, "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs{pinned}")
    run("qvserve", [qvserve, "--host", "127.0.0.1", "--port", "PORT", "bench_ws:app"], env)
    try:
        import uvicorn  # noqa: F401
    except ImportError:
        print("uvicorn      not installed; skipped")
        return
    uvicorn = [PY, "-m", "uvicorn", "--host", "127.0.0.1", "--port", "PORT", "--no-access-log",
               "--log-level", "warning", "--ws", "websockets", "bench_ws:app"]
    run("uvicorn", uvicorn, env)
    run("uvicorn+deflate", uvicorn, env, deflate=True)


if __name__ == "__main__":
    sys.exit(main())
