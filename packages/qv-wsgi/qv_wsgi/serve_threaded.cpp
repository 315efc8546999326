/*
 * Checks whether a threaded serve can run, loads what it would serve, and works out how its
 * threads would be laid out. _serve_threaded first asks the probe held in g_probe whether the GIL
 * is off, and exits with status 78 and a refusal line when it is not. It then loads the single
 * spec or the mounts, refuses --realtime when every served application is ASGI, closes the
 * listener and ends through _fail.
 */
#include "qv_wsgi/serve_threaded.hpp"

#include <unistd.h>

#include <exception>

#include "qv_core/out.hpp"
#include "qv_wsgi/app.hpp"

namespace qvserve {

namespace {

FreeThreadingProbe g_probe = &qv_wsgi::threaded::probe_free_threading;

}  // namespace

std::string _free_threading_reason(const qv_wsgi::threaded::FreeThreadingInfo& info) {
  // The reason turns on free_threaded: a free-threaded build that still reports the GIL points at
  // PYTHON_GIL, and any other build is named as not free-threaded.
  return info.free_threaded ? "the GIL is enabled (PYTHON_GIL=1?)"
                            : "this is not a free-threaded build";
}

std::string _threads_refusal(int64_t threads, const qv_wsgi::threaded::FreeThreadingInfo& info) {
  return "qv-wsgi: QV_THREADS=" + std::to_string(threads) +
         " requires free-threaded CPython (3.13t+ with the GIL disabled); running " + info.version +
         " and " + _free_threading_reason(info) +
         ". Use QV_WORKERS for prefork on this interpreter.";
}

Topology _threaded_topology(const ServeOptions& opts, bool is_asgi) {
  Topology t;
  t.blocking_threads = opts.blocking_threads;
  // With mounts, the executor runs when any mount is ASGI; with a single application, only for an
  // ASGI one without --realtime and without a blocking pool.
  if (!opts.mount_prefixes.empty())
    t.asgi_executor = !opts.asgi_mounts.empty();
  else
    t.asgi_executor = is_asgi && !opts.realtime && opts.blocking_threads == 0;
  bool offloads = t.asgi_executor || t.blocking_threads > 0;
  int64_t wsgi = static_cast<int64_t>(qv_wsgi::cli::wsgi_lanes(opts).size());
  // When anything offloads, the pool gets at least one thread per WSGI lane: three mounts with one
  // ASGI and blocking_threads 0 give asgi_executor true and blocking_threads 2.
  if (offloads && wsgi > t.blocking_threads) t.blocking_threads = wsgi;
  return t;
}

void _set_free_threading_probe(FreeThreadingProbe probe) {
  // A null probe restores the built-in one.
  g_probe = probe ? probe : &qv_wsgi::threaded::probe_free_threading;
}

void _serve_threaded(ServeOptions& opts, NoTLSListener& listener,
                     const vintra_http::broadcast::BroadcastBus& bus) {
  (void)bus;
  qv_wsgi::threaded::FreeThreadingInfo info = g_probe();
  if (info.gil_enabled) {
    qv_core::print_line(_threads_refusal(opts.threads, info));
    ::_exit(78);
  }
  bool is_asgi = false;
  try {
    // The app directory goes on the path before the spec or mounts are resolved; any load error
    // ends the process with status 1.
    if (!opts.app_dir.empty()) qv_wsgi::app::prepend_to_path(opts.app_dir);
    is_asgi = opts.mount_prefixes.empty() ? _resolve_spec(opts) : _resolve_mounts(opts);
  } catch (const std::exception& e) {
    _fail("could not load " + opts.served() + " from " + opts.app_dir + ": " + e.what(), 1);
  }
  if (opts.realtime) {
    // With mounts, --realtime is refused only when every mount is ASGI.
    bool refuse = opts.mount_prefixes.empty()
                      ? is_asgi
                      : opts.asgi_mounts.size() == opts.mount_prefixes.size();
    if (refuse) _fail(kRealtimeRefusal, 1);
  }
  if (listener.fd >= 0) ::close(listener.fd);
  listener.fd = -1;
  _fail("serving threads (--threads above 1) are not available in this build", 1);
}

}  // namespace qvserve
