"""Records, at import, what start-up exported for the Python side."""
import ctypes
import json
import os
import stat

out = {"bus": os.environ.get("QV_BUS_WRITE_FDS"),
       "addr": os.environ.get("QV_SHARED_ID_ADDR"),
       "core": os.environ.get("QV_CORE_LIB"),
       "pythonpath": os.environ.get("PYTHONPATH", "")}
out["bus_are_sockets"] = [stat.S_ISSOCK(os.fstat(int(fd)).st_mode)
                          for fd in (out["bus"] or "").split(",") if fd]
if out["core"] and os.path.isfile(out["core"]) and out["addr"]:
    lib = ctypes.CDLL(out["core"])
    lib.qv_shared_fetch_add.restype = ctypes.c_int64
    lib.qv_shared_fetch_add.argtypes = [ctypes.c_uint64, ctypes.c_int64]
    out["first_id"] = lib.qv_shared_fetch_add(int(out["addr"]), 1)
with open(os.environ["PROBE_OUT"], "w") as f:
    json.dump(out, f)


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"probe"]
