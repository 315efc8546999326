/*
 * Runs one serving thread of the threaded topology from start to finish. It builds the thread's
 * own handler, then, only when executors or blocking threads are needed, an OffloadPool with one
 * lane per mount prefix, the ASGI executors and the blocking pool. It then runs the event loop
 * over a DetachingBackend wrapping a kqueue backend. After the drain it releases the interpreter,
 * joins executors first and then the blocking pool within a time budget, and takes the interpreter
 * back before the applications shut down. If a thread is still inside the application after that,
 * the process ends instead.
 */
#include "qv_wsgi/serving/serving_thread.hpp"

#include <unistd.h>

#include <exception>
#include <memory>

#include "qv_core/bus_writer.hpp"
#include "qv_core/out.hpp"
#include "qv_wsgi/serving/asgi_executor.hpp"
#include "qv_wsgi/serving/blocking_pool.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/options/serve_options.hpp"
#include "qv_wsgi/serving/detaching_backend.hpp"
#include "qv_wsgi/serving/keep_while_running.hpp"
#include "qv_wsgi/serving/thread_handler.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/serving/worker_entry.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qv_wsgi::threaded {

namespace {

using blocking_pool::BlockingPool;
using blocking_pool::StopResult;
using vintra_http::offload::OffloadPool;

// Handed separately to each group's stop_and_join, and printed in whole seconds (5'000'000'000 /
// 1'000'000'000 = 5) when threads are left behind.
constexpr int64_t kJoinBudgetNs = 5'000'000'000;

// Serving threads and pool threads each build their own WSGIHandler.
static_assert(thread_handler::ThreadHandler<handler::WSGIHandler>);

}  // namespace

// run_worker takes the interpreter around _serve_one, turns anything it throws into one log line,
// and stores the thread's status.
void* _thread_body(void* block) {
  return worker_entry::run_worker(block, worker_entry::WorkerKind::Serving, &_serve_one);
}

// Expects to be entered holding the interpreter, since run_worker has taken it. It returns or
// throws with the interpreter still held.
void _serve_one(qv_http::threads::ThreadBlock& block) {
  const auto& opts = *static_cast<const cli::ServeOptions*>(block.opts);
  const auto& ctx = *static_cast<const ThreadedContext*>(block.context);
  const int64_t i = block.index;
  const std::string prefix = "thread[" + std::to_string(i) + "]";

  // Lane and descriptors are -1 and offloaded is false, because this handler answers on the loop
  // thread itself rather than for a pool lane.
  thread_handler::ThreadContext tctx;
  tctx.index = i;
  tctx.opts = opts;
  tctx.lane = -1;
  tctx.hold_fd = -1;
  tctx.offloaded = false;
  tctx.stream_fd = -1;
  std::unique_ptr<handler::WSGIHandler> handler = handler::WSGIHandler::make(tctx);
  qv_core::print_line(prefix + " serving");

  const std::vector<int64_t> asgi_lanes = opts.asgi_mounts;
  const std::vector<int64_t> wsgi_lanes = cli::wsgi_lanes(opts);
  // Executors are needed for a single ASGI application run on them or for any ASGI mount; offloads
  // is true when any kind of worker thread will exist.
  const bool executor_used = ctx.asgi_executor || !asgi_lanes.empty();
  const bool offloads = executor_used || ctx.blocking > 0;
  // Without workers the pool stays empty and the loop runs with none.
  auto pool = std::make_unique<OffloadPool>(offloads ? ctx.config.max_connections : 0);
  // Example: with the executor in use and no WSGI lanes, ctx.blocking = 4 still gives 0 blocking
  // threads; in every other case ctx.blocking is used as given.
  const int64_t blocking = executor_used && wsgi_lanes.empty() ? 0 : ctx.blocking;
  asgi_executor::AsgiExecutor executors;
  BlockingPool blocking_pool(offloads ? blocking : 0);
  // Declared after what it guards, so it decides before any of it goes:
  // a failure once some workers started leaves them their pool and handler.
  serving::KeepWhileRunning keep(
      [&] { return serving::any_pending(executors.set.get()) || serving::any_pending(&blocking_pool.set); },
      pool, handler);
  if (offloads) {
    handler->offload_pool = pool.get();
    // The hold descriptor is set only under --realtime and only when this thread's index has a bus
    // write fd; thread 2 with two fds gets none.
    if (opts.realtime && i < static_cast<int64_t>(ctx.bus_write_fds.size()))
      pool->hold_fd = ctx.bus_write_fds[static_cast<size_t>(i)];
    for (const std::string& p : opts.mount_prefixes) pool->add_lane(p);
    if (executor_used) {
      pool->enable_stream_channel();
      pool->enable_base_stream_ack();
      pool->streaming = true;
      // Each ASGI mount gets its own stream ack and notify descriptor; a single ASGI application
      // uses lane -1 as the handler's default notify.
      if (!asgi_lanes.empty()) {
        for (int64_t lane : asgi_lanes) {
          pool->enable_stream_ack(lane);
          handler->set_lane_notify(lane, pool->submit_write_fd(lane));
        }
      } else {
        handler->default_notify_fd = pool->submit_write_fd(-1);
      }
      // Started only after every lane and channel is configured, because the executors receive the
      // finished pool.
      executors.start(*pool, opts, asgi_lanes);
    }
    if (blocking >= 1) {
      // The blocking pool also needs the stream channel, so it is opened here only if the executor
      // branch did not already open it.
      if (pool->stream_read < 0) pool->enable_stream_channel();
      if (opts.realtime) {
        if (wsgi_lanes.empty()) {
          handler->set_ws_pool_notify(-1, pool->submit_write_fd(-1));
        } else {
          for (int64_t lane : wsgi_lanes) handler->set_ws_pool_notify(lane, pool->submit_write_fd(lane));
        }
      }
      blocking_pool.start(*pool, opts, wsgi_lanes);
      blocking_pool::take_down_lanes_without_handler(blocking_pool, *pool, opts);
    }
  }

  {
    // A failure here is thrown as an Error, which run_worker prints; the keep guard above decides
    // what happens to anything already started.
    auto kq = vintra_http::c::kqueue_backend::KqueueBackend::create();
    if (!kq) throw vintra_http::utils::Error(kq.error().message());
    // The block scope destroys the backend as soon as the loop returns, before the workers are
    // stopped.
    DetachingBackend backend(std::move(kq.value()));
    // The stream channel is the descriptor the loop drains before it
    // completes an executor slot: a stream's begin frame precedes its head.
    vintra_http::event_loop::run_event_loop(block.listener_fd, *handler, backend, ctx.config,
                                            ctx.address, true, block.shutdown_fd, block.bus_fd,
                                            offloads ? pool.get() : nullptr,
                                            offloads ? pool->stream_read : -1);
  }

  if (offloads) {
    // The handler is told the loop has ended while this thread still holds the interpreter.
    handler->loop_ended();
    // Releasing this thread's state lets workers that still need the interpreter finish while they
    // are being joined.
    capi::PyThreadState* saved = capi::api().PyEval_SaveThread();
    StopResult stopped;
    try {
      // Executors first: their tasks may still be answering.
      if (executor_used) {
        stopped.unclean += executors.stop_and_join(*pool, kJoinBudgetNs, &handler->outbox);
        stopped.left_running += executors.left_running;
      }
      if (blocking >= 1) {
        const StopResult pool_stopped = blocking_pool.stop_and_join(*pool, kJoinBudgetNs, &handler->outbox);
        stopped.unclean += pool_stopped.unclean;
        stopped.left_running += pool_stopped.left_running;
      }
    } catch (...) {
      capi::api().PyEval_RestoreThread(saved);
      (void)pool.release();
      throw;
    }
    // _exit skips destructors and at-exit handlers, so the stuck threads are never waited for. The
    // thread state is not restored on this path.
    if (stopped.left_running >= 1) {
      qv_core::print_line(prefix + " " + std::to_string(stopped.left_running) +
                          " handler thread(s) still inside the application " +
                          std::to_string(kJoinBudgetNs / 1'000'000'000) +
                          " s after the drain; exiting without them");
      qv_core::bus_writer::leave_published_bus();
      ::_exit(0);
    }
    // The interpreter is taken back before the handler is touched again.
    capi::api().PyEval_RestoreThread(saved);
    if (stopped.unclean >= 1)
      qv_core::print_line(prefix + " " + std::to_string(stopped.unclean) +
                          " offload thread(s) did not exit cleanly");
    // Cleared because the pool, declared after the handler, is destroyed before it when this
    // function returns.
    handler->offload_pool = nullptr;
  }
  // Reached on every normal path, including when nothing was offloaded.
  handler->shutdown_apps();
}

}  // namespace qv_wsgi::threaded
