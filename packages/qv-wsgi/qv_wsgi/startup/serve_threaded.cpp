/*
 * Serves --threads N inside one process. It first checks the interpreter for free threading, then
 * resolves the application, chooses the threaded topology and prints the banner. It fills one
 * shared ThreadedContext and one ThreadBlock per serving thread; each block gets its own listener
 * dup, its own shutdown pipe and, while bus read ends remain, its own bus lane. The main thread
 * then releases the interpreter, spawns every thread on _thread_body and waits on the signal pipe.
 * After that it writes a stop byte into each thread's pipe, joins them all and reports each
 * thread's status.
 */
#include "qv_wsgi/startup/serve_threaded.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "qv_core/bus_writer.hpp"
#include "qv_core/out.hpp"
#include "qv_http/config.hpp"
#include "qv_http/process/signal.hpp"
#include "qv_http/process/threads.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/serving/serving_thread.hpp"
#include "qv_wsgi/startup/load_failure.hpp"
#include "vintra_http/c/pipe.hpp"
#include "vintra_http/utils/error.hpp"

namespace qvserve {

namespace {

// Defaults to the real probe; _set_free_threading_probe replaces it, and passing null restores
// this default.
FreeThreadingProbe g_probe = &qv_wsgi::threaded::probe_free_threading;

}  // namespace

std::string _free_threading_reason(const qv_wsgi::threaded::FreeThreadingInfo& info) {
  return info.free_threaded ? "the GIL is enabled (PYTHON_GIL=1?)"
                            : "this is not a free-threaded build";
}

// For example, threads 4 on a free-threaded build with the GIL on reads "... running <version> and
// the GIL is enabled (PYTHON_GIL=1?). Use QV_WORKERS ...".
std::string _threads_refusal(int64_t threads, const qv_wsgi::threaded::FreeThreadingInfo& info) {
  return "qv-wsgi: QV_THREADS=" + std::to_string(threads) +
         " requires free-threaded CPython (3.13t+ with the GIL disabled); running " + info.version +
         " and " + _free_threading_reason(info) +
         ". Use QV_WORKERS for prefork on this interpreter.";
}

// Starts from the configured blocking_threads, not an automatic choice. With mounts, the executor
// runs when any mount is ASGI; with a single app, only for ASGI without --realtime and with no
// blocking threads. Example: 3 WSGI lanes, 1 blocking thread and the executor on give 3 blocking
// threads; with neither executor nor blocking threads the count stays 0.
Topology _threaded_topology(const ServeOptions& opts, bool is_asgi) {
  Topology t;
  t.blocking_threads = opts.blocking_threads;
  if (!opts.mount_prefixes.empty())
    t.asgi_executor = !opts.asgi_mounts.empty();
  else
    t.asgi_executor = is_asgi && !opts.realtime && opts.blocking_threads == 0;
  bool offloads = t.asgi_executor || t.blocking_threads > 0;
  int64_t wsgi = static_cast<int64_t>(qv_wsgi::cli::wsgi_lanes(opts).size());
  if (offloads && wsgi > t.blocking_threads) t.blocking_threads = wsgi;
  return t;
}

void _set_free_threading_probe(FreeThreadingProbe probe) {
  g_probe = probe ? probe : &qv_wsgi::threaded::probe_free_threading;
}

std::string _threaded_banner(const ServeOptions& opts, bool is_asgi, const Topology& topology) {
  std::string line = "\xF0\x9F\x94\xA5 qvserve: " + opts.served() + " on http://" + opts.address() +
                     " (protocol=" + (is_asgi ? "asgi" : "wsgi") +
                     " threads=" + std::to_string(opts.threads) + ")";
  // When there are ASGI mounts, asgi-loop is followed by their names.
  if (topology.asgi_executor)
    line += opts.asgi_mounts.empty() ? " asgi-loop" : " asgi-loop@" + qv_wsgi::cli::asgi_mount_names(opts);
  if (topology.blocking_threads >= 1)
    line += " blocking-threads=" + std::to_string(topology.blocking_threads);
  if (opts.realtime) line += " realtime";
  if (opts.reload) line += " reload";
  return line;
}

void _serve_threaded(ServeOptions& opts, NoTLSListener& listener,
                     const vintra_http::broadcast::BroadcastBus& bus) {
  namespace capi = qv_wsgi::capi;
  using qv_core::print_line;
  using vintra_http::utils::Error;

  // The probe runs before resolution, so a GIL interpreter exits 78 without importing the
  // application.
  qv_wsgi::threaded::FreeThreadingInfo info = g_probe();
  if (info.gil_enabled) {
    print_line(_threads_refusal(opts.threads, info));
    ::_exit(78);
  }
  if (!opts.app_dir.empty()) qv_wsgi::app::prepend_to_path(opts.app_dir);
  bool is_asgi = false;
  try {
    // Import failures go to _fail_to_load. Resolution also writes the spec it found and
    // asgi_mounts into opts, and the topology depends on them.
    is_asgi = opts.mount_prefixes.empty() ? _resolve_spec(opts) : _resolve_mounts(opts);
  } catch (const std::exception& e) {
    _fail_to_load(opts, e.what());
  }
  if (_realtime_refused(opts, is_asgi)) _refuse_after_load(opts, kRealtimeRefusal, 1);
  Topology topology = _threaded_topology(opts, is_asgi);
  // The topology is written into opts before the context is filled from opts.
  _apply_topology(opts, topology);
  const int shutdown_fd = qv_http::signal::install_shutdown_signals();
  print_line(_threaded_banner(opts, is_asgi, topology));

  const int64_t n = opts.threads;
  // Context and blocks outlive this call when it fails with threads already
  // running: the process ends under them, and they must not read freed memory.
  auto ctx = std::make_unique<qv_wsgi::threaded::ThreadedContext>();
  // Computed once and shared by every thread through ctx.
  ctx->config = _loop_settings(opts, qv_http::config::AppConfig(8000));
  ctx->address = opts.address();
  ctx->listener_fd = listener.fd;
  for (int fd : bus.read_ends) ctx->bus_read_fds.push_back(fd);
  for (int fd : bus.write_ends) ctx->bus_write_fds.push_back(fd);
  ctx->blocking = topology.blocking_threads;
  ctx->asgi_executor = topology.asgi_executor;
  if (shutdown_fd < 0)
    throw Error(
        "ThreadedServer.serve needs the signal pipe from install_shutdown_signals(); nothing else "
        "can stop the threads");

  // All pipes are created before any thread starts, so a creation failure throws while nothing is
  // running yet.
  std::vector<std::pair<int, int>> pipes;
  for (int64_t i = 0; i < n; ++i) {
    auto p = vintra_http::c::pipe::create_shutdown_pipe();
    if (!p) throw Error(p.error().message());
    pipes.push_back(p.value());
  }
  auto threads = std::make_unique<qv_http::threads::ThreadSet>(n);
  for (int64_t i = 0; i < n; ++i) {
    qv_http::threads::ThreadBlock& b = threads->block(i);
    // Each thread accepts on its own dup of the listener. Thread i reads bus lane i, and threads
    // beyond the lane count get -1: with 4 threads and 2 lanes, threads 2 and 3 have no bus.
    b.listener_fd = qv_http::threads::dup_fd(listener.fd);
    b.shutdown_fd = pipes[static_cast<size_t>(i)].first;
    b.bus_fd = i < static_cast<int64_t>(ctx->bus_read_fds.size())
                   ? ctx->bus_read_fds[static_cast<size_t>(i)]
                   : -1;
    // The blocks point at opts and ctx, so both must stay alive until join_all returns.
    b.opts = &opts;
    b.context = ctx.get();
  }

  // Releases this thread's hold on the interpreter so the serving threads can take it; it is taken
  // back only after every thread has been joined.
  capi::PyThreadState* saved = capi::api().PyEval_SaveThread();
  try {
    for (int64_t i = 0; i < n; ++i) threads->spawn(i, &qv_wsgi::threaded::_thread_body);
    print_line("threaded: " + std::to_string(n) + " loops on " + ctx->address);
    char byte = 0;
    // Waits for a byte on the signal pipe and retries reads cut short by a signal; any other read
    // error or end of file also ends the wait.
    while (::read(shutdown_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    // Each loop watches its own pipe, so every one sees its own stop byte.
    for (const auto& p : pipes) (void)!::write(p.second, "!", 1);
    threads->join_all();
  } catch (...) {
    (void)ctx.release();
    (void)threads.release();
    throw;
  }
  capi::api().PyEval_RestoreThread(saved);

  // Each status is read after the join. A single status other than kStatusOk makes the process
  // leave the published bus and _exit(1) without unwinding.
  bool clean = true;
  for (int64_t i = 0; i < n; ++i) {
    bool ok = threads->block(i).status.load() == qv_http::threads::kStatusOk;
    clean = clean && ok;
    print_line("thread[" + std::to_string(i) + (ok ? "] exited cleanly" : "] did not exit cleanly"));
  }
  if (!clean) {
    qv_core::bus_writer::leave_published_bus();
    ::_exit(1);
  }
}

}  // namespace qvserve
