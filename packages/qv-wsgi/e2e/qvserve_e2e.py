"""Helpers that run the real qvserve binary for the end-to-end tests.

`run_qvserve` runs it to its end and returns (status, stdout bytes);
`Server` is one long-running qvserve (see the `qvserve` fixture in
conftest.py, which stops every server a test started).
"""
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
QVSERVE_BIN = os.environ.get("QVSERVE_BIN", str(REPO / "build" / "qvserve"))
PYTHON = "/usr/bin/python3"
APPS = Path(__file__).resolve().parent / "apps"
BANNER = "\U0001f525 qvserve: ".encode()
LOOP_LINE = b"Event loop started (kqueue, max_connections=1024)\n"
# A safety net against hangs only; nothing is measured against it.
WAIT_S = 60


def qv_env(**extra):
    """The environment without any QV_* variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
    env["VELK_PYTHON"] = PYTHON
    env.pop("VELK_PYTHON_LIBRARY", None)
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_qvserve(args, cwd=None, env=None, timeout=WAIT_S):
    """Runs qvserve to its end; returns (exit status, stdout bytes)."""
    p = subprocess.run([QVSERVE_BIN, *args], cwd=cwd, env=env or qv_env(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout


class Server:
    """One running qvserve whose stdout is collected by a reader thread."""

    def __init__(self, args, cwd=None, env=None, program=QVSERVE_BIN, stderr=subprocess.DEVNULL):
        self.port = None
        self.proc = subprocess.Popen([program, *args], cwd=cwd, env=env or qv_env(),
                                     stdout=subprocess.PIPE, stderr=stderr)
        self._out = bytearray()
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                self._out += chunk
                self._cond.notify_all()

    @property
    def output(self):
        with self._cond:
            return bytes(self._out)

    def wait_for(self, needle, timeout=WAIT_S):
        """Waits until stdout holds `needle` (bytes); fails when the process
        ends first. Returns the output so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while needle not in self._out:
                if self.proc.poll() is not None and not self._reader.is_alive():
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(min(left, 0.2))
            out = bytes(self._out)
        if needle not in out:
            raise AssertionError(f"{needle!r} not seen; status {self.proc.poll()}; output:\n"
                                 + out.decode(errors="replace"))
        return out

    def wait_for_banner(self):
        """Waits for the banner and for the loop's start line: the shutdown
        signals are installed between the two, so only after the second does
        SIGTERM mean a clean stop."""
        self.wait_for(BANNER)
        return self.wait_for(LOOP_LINE)

    def stop(self, sig=signal.SIGTERM, timeout=WAIT_S):
        """Sends `sig` and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("qvserve did not stop after " + sig.name)
        self._reader.join(WAIT_S)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(WAIT_S)


def wait_for_file(path, timeout=WAIT_S):
    """Waits until `path` exists: a view's mark that it runs (see
    apps/view_gates.py)."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} did not appear")
        time.sleep(0.01)


def server_sys_path(env=None):
    """The served interpreter's sys.path after --app-dir: what PYTHON puts
    there with the program's directory in front of PYTHONPATH, as start-up
    does (made absolute, as the load failure names them)."""
    env = dict(env or qv_env())
    program_dir = os.path.dirname(os.path.realpath(QVSERVE_BIN))
    old = env.get("PYTHONPATH", "")
    env["PYTHONPATH"] = program_dir + (":" + old if old else "")
    code = "import os, sys; print('\\n'.join(os.path.abspath(p or '.') for p in sys.path[1:]))"
    out = subprocess.run([PYTHON, "-c", code], env=env, stdout=subprocess.PIPE, check=True)
    return out.stdout.decode().splitlines()


def python_version():
    """PYTHON's version, "3.11.2"."""
    code = "import platform; print(platform.python_version())"
    return subprocess.run([PYTHON, "-c", code], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()


def looked_for(name, app_dir=APPS):
    """How a load failure says where a top-level module was looked for under
    the default interpreter (PYTHON, chosen by VELK_PYTHON)."""
    return (f"; looked for {name}.py and {name}/ in {app_dir} (--app-dir) and then the sys.path "
            f"of {PYTHON} (CPython {python_version()}, from VELK_PYTHON): "
            + ", ".join(server_sys_path()))
