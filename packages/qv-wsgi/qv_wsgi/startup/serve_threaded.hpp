#pragma once
// The threaded topology's main thread: --threads N of 2 or more serves with
// N event loops in one process, which only a free-threaded CPython with the
// GIL off can run in parallel.
#include <string>

#include "qv_wsgi/startup/qvserve.hpp"
#include "qv_wsgi/bridge/threaded.hpp"
#include "vintra_http/broadcast.hpp"

namespace qvserve {

// Why the interpreter cannot run serving threads in parallel:
// "the GIL is enabled (PYTHON_GIL=1?)" on a free-threaded build,
// "this is not a free-threaded build" otherwise.
std::string _free_threading_reason(const qv_wsgi::threaded::FreeThreadingInfo& info);

// The line a GIL interpreter gets instead of serving threads.
std::string _threads_refusal(int64_t threads, const qv_wsgi::threaded::FreeThreadingInfo& info);

// Blocking threads per serving thread and whether ASGI executors run. A
// thread count of 2 or more is always configured, so the automatic rule
// never applies. A loop that hands work to threads gives every WSGI lane at
// least one pool thread: a lane without a reader would never answer.
Topology _threaded_topology(const ServeOptions& opts, bool is_asgi);

// The start-up banner with " threads=N" for the worker count and never
// " (auto)": a thread count of 2 or more is always configured.
std::string _threaded_banner(const ServeOptions& opts, bool is_asgi, const Topology& topology);

// Where the threaded start asks the interpreter about free threading. Only
// test builds of the program replace it, to run the serving threads on a
// GIL build one at a time.
using FreeThreadingProbe = qv_wsgi::threaded::FreeThreadingInfo (*)();
void _set_free_threading_probe(FreeThreadingProbe probe);

// Check, resolve, banner, start N serving threads, relay the stop, join and
// report. Returns only when every thread exited cleanly; otherwise _exit
// with 78 (GIL interpreter) or 1. Other failures throw, and start-up exits 1.
void _serve_threaded(ServeOptions& opts, NoTLSListener& listener,
                     const vintra_http::broadcast::BroadcastBus& bus);

}  // namespace qvserve
