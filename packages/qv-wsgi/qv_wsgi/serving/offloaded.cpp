#include "qv_wsgi/serving/offloaded.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "qv_core/bus_writer.hpp"
#include "qv_core/out.hpp"
#include "qv_wsgi/serving/asgi_executor.hpp"
#include "qv_wsgi/serving/blocking_pool.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/serving/detaching_backend.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/serving/inverted.hpp"
#include "qv_wsgi/serving/keep_while_running.hpp"
#include "qv_wsgi/serving/on_demand_service.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qvserve {

using qv_wsgi::blocking_pool::BlockingPool;
using qv_wsgi::blocking_pool::StopResult;
using vintra_http::offload::OffloadPool;

namespace {

// A line printed just before _exit is already written: print_line is one
// write(2) to descriptor 1, no stdio buffer in between.
[[noreturn]] void exit_with(const std::string& line, int status) {
  qv_core::print_line(line);
  qv_core::bus_writer::leave_published_bus();
  ::_exit(status);
}

// A WSGI lane that no pool thread reads must not take jobs: with its submit
// end gone, the loop runs that lane's requests itself.
void serve_lane_inline(OffloadPool& pool, int64_t lane) {
  if (lane <= 0) {
    if (pool.submit_write >= 0) ::close(static_cast<int>(pool.submit_write));
    pool.submit_write = -1;
    return;
  }
  const auto i = static_cast<size_t>(lane - 1);
  if (i >= pool.lane_submit_write.size()) return;
  if (pool.lane_submit_write[i] >= 0) ::close(static_cast<int>(pool.lane_submit_write[i]));
  pool.lane_submit_write[i] = -1;
}

}  // namespace

int64_t _offloaded_blocking_count(const qv_wsgi::cli::ServeOptions& opts, bool asgi_executor,
                                  const std::vector<int64_t>& wsgi_lanes) {
  if (asgi_executor && wsgi_lanes.empty()) return 0;
  return opts.blocking_threads;
}

bool _inverted_requested(const qv_wsgi::cli::ServeOptions& opts, bool asgi_executor, int64_t blocking) {
  if (!asgi_executor || !opts.mount_prefixes.empty() || blocking != 0 || opts.realtime) return false;
  const char* v = ::getenv("QV_INVERTED");
  return v != nullptr && std::string(v) == "1";
}

void _serve_offloaded(const qv_wsgi::cli::ServeOptions& opts, int64_t listen_fd,
                      qv_wsgi::handler::WSGIHandler& handler,
                      const vintra_http::server_config::ServerConfig& config, int64_t shutdown_fd,
                      bool asgi_executor, std::vector<int64_t> asgi_lanes, std::vector<int64_t> wsgi_lanes,
                      int64_t bus_read_fd, int64_t bus_write_fd) {
  auto pool = std::make_unique<OffloadPool>(config.max_connections);
  handler.offload_pool = pool.get();
  if (bus_write_fd >= 0) pool->hold_fd = bus_write_fd;
  for (const std::string& prefix : opts.mount_prefixes) pool->add_lane(prefix);

  const int64_t blocking = _offloaded_blocking_count(opts, asgi_executor, wsgi_lanes);
  if (_inverted_requested(opts, asgi_executor, blocking)) {
    // The loop inside asyncio on this thread, with no worker threads.
    pool->enable_stream_channel();
    pool->enable_base_stream_ack();
    pool->streaming = true;
    try {
      qv_wsgi::asgi_executor::serve_inverted(opts, listen_fd, config, opts.address(), shutdown_fd, *pool,
                                             bus_read_fd);
    } catch (...) {
      // The module may still hold the port, and the port the pool.
      (void)pool.release();
      throw;
    }
    handler.offload_pool = nullptr;
    return;
  }

  const bool executor_used = asgi_executor || !asgi_lanes.empty();
  qv_wsgi::asgi_executor::AsgiExecutor executors;
  BlockingPool blocking_pool(blocking);
  // Declared after what it guards: a failure once some workers started
  // leaves them their pool.
  qv_wsgi::serving::KeepWhileRunning keep(
      [&] {
        return qv_wsgi::serving::any_pending(executors.set.get()) ||
               qv_wsgi::serving::any_pending(&blocking_pool.set);
      },
      pool);
  if (executor_used) {
    // Executor lanes: stream channel and base ack channel, the executor
    // flag, per-lane ack channels and notify descriptors, then one
    // executor thread per ASGI lane, all before the pool starts.
    pool->enable_stream_channel();
    pool->enable_base_stream_ack();
    pool->streaming = true;
    if (!asgi_lanes.empty()) {
      for (int64_t lane : asgi_lanes) {
        pool->enable_stream_ack(lane);
        handler.set_lane_notify(lane, pool->submit_write_fd(lane));
      }
    } else {
      handler.default_notify_fd = pool->submit_write_fd(-1);
    }
    executors.start(*pool, opts, asgi_lanes);
  }
  // Without a pool thread the loop serves the WSGI mounts itself.
  if (blocking < 1)
    for (int64_t lane : wsgi_lanes) serve_lane_inline(*pool, lane);

  if (blocking >= 1) {
    if (pool->stream_write < 0) pool->enable_stream_channel();
    if (opts.realtime) {
      if (wsgi_lanes.empty()) {
        handler.set_ws_pool_notify(-1, pool->submit_write_fd(-1));
      } else {
        for (int64_t lane : wsgi_lanes) handler.set_ws_pool_notify(lane, pool->submit_write_fd(lane));
      }
    }
    blocking_pool.start(*pool, opts, wsgi_lanes);
    qv_wsgi::blocking_pool::take_down_lanes_without_handler(blocking_pool, *pool, opts);
  }

  try {
    auto kq = vintra_http::c::kqueue_backend::KqueueBackend::create();
    if (!kq) throw vintra_http::utils::Error(kq.error().message());
    // The loop thread holds the interpreter only while it runs Python
    // itself; between waits it leaves it to the worker threads.
    qv_wsgi::threaded::DetachingBackend backend(std::move(kq.value()),
                                                qv_wsgi::threaded::DetachingBackend::Reattach::OnDemand);
    qv_wsgi::threaded::OnDemandService service(handler);
    // The stream channel is the descriptor the loop drains before it
    // completes an executor slot: a stream's begin frame precedes its head.
    vintra_http::event_loop::run_event_loop(listen_fd, service, backend, config, opts.address(), true,
                                            shutdown_fd, bus_read_fd, pool.get(), pool->stream_read);
    backend.reattach();
  } catch (...) {
    // The process ends under the running threads; they keep their pool.
    (void)pool.release();
    throw;
  }
  handler.loop_ended();

  // The workers need the interpreter to finish what they are in.
  qv_wsgi::capi::PyThreadState* saved = qv_wsgi::capi::api().PyEval_SaveThread();
  StopResult stopped;
  if (executor_used) {
    try {
      // Executors first: their tasks may still be answering.
      stopped.unclean += executors.stop_and_join(*pool, kThreadJoinBudgetNs, &handler.outbox);
      stopped.left_running += executors.left_running;
    } catch (const std::exception& e) {
      exit_with(e.what(), 1);
    }
  }
  if (blocking >= 1) {
    try {
      const StopResult pool_stopped = blocking_pool.stop_and_join(*pool, kThreadJoinBudgetNs, &handler.outbox);
      stopped.unclean += pool_stopped.unclean;
      stopped.left_running += pool_stopped.left_running;
    } catch (const std::exception& e) {
      // The thread that could not be joined may hold the interpreter.
      exit_with(e.what(), 1);
    }
  }
  const int64_t left = stopped.left_running;
  if (left >= 1) {
    exit_with("qvserve: " + std::to_string(left) + " handler thread(s) still inside the application " +
                  std::to_string(kThreadJoinBudgetNs / 1'000'000'000) + " s after the drain; exiting without them",
              0);
  }
  qv_wsgi::capi::api().PyEval_RestoreThread(saved);
  if (stopped.unclean >= 1)
    qv_core::print_line(std::to_string(stopped.unclean) + " offload thread(s) did not exit cleanly");
  handler.offload_pool = nullptr;
}

}  // namespace qvserve
