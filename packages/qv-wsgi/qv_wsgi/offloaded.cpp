/*
 * Runs the server on the calling thread with an offload pool beside the event loop, which owns the
 * pool until it returns. It sets up the pool's lanes and, when an ASGI flag or ASGI lanes ask for
 * it, starts the executors and gives the handler their notify fds. It closes the submit ends of
 * WSGI lanes so the loop serves those mounts inline, then runs the kqueue loop until it stops.
 * Afterwards it stops and joins the executors inside a ReleasedThreadState scope and exits the
 * process if any thread is still running.
 */
#include "qv_wsgi/offloaded.hpp"

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "qv_core/out.hpp"
#include "qv_wsgi/asgi_executor.hpp"
#include "qv_wsgi/asgi_executor.hpp"
#include "qv_wsgi/detaching_backend.hpp"
#include "qv_wsgi/handler.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qvserve {

namespace {

// The 5 s join budget in nanoseconds. The exit message below states the same 5 s.
constexpr int64_t kJoinBudgetNs = 5000000000LL;

// A WSGI lane nobody reads must not take jobs: with its submit end gone the
// loop runs that lane's requests itself.
void serve_lane_inline(vintra_http::offload::OffloadPool& pool, int64_t lane) {
  // Lane 0 or below uses the pool's base submit end, while lane n uses lane_submit_write[n - 1]
  // and a lane past the end is ignored. Storing -1 after close means a second call for the same
  // lane closes nothing.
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

void _serve_offloaded(const qv_wsgi::cli::ServeOptions& opts, int listen_fd, qv_wsgi::handler::WSGIHandler& handler,
                      const vintra_http::server_config::ServerConfig& config, int64_t shutdown_fd, bool asgi_executor,
                      std::vector<int64_t> asgi_lanes, std::vector<int64_t> wsgi_lanes, int64_t bus_read_fd,
                      int64_t bus_write_fd) {
  auto pool = std::make_unique<vintra_http::offload::OffloadPool>(config.max_connections);
  // The handler gets a borrowed pointer, and the pool stays alive until this function returns.
  handler.offload_pool = pool.get();
  if (bus_write_fd >= 0) pool->hold_fd = bus_write_fd;
  for (const std::string& prefix : opts.mount_prefixes) pool->add_lane(prefix);

  const bool executor = asgi_executor || !asgi_lanes.empty();
  // Blocking threads are forced to 0 when executors run and no mount is WSGI; otherwise the
  // configured count is used, and any positive count throws.
  const int64_t blocking = executor && wsgi_lanes.empty() ? 0 : opts.blocking_threads;
  if (blocking > 0) throw std::runtime_error("blocking threads are not available in this build");

  qv_wsgi::asgi_executor::AsgiExecutor executors;
  if (executor) {
    pool->enable_stream_channel();
    pool->enable_base_stream_ack();
    pool->streaming = true;
    // With named ASGI lanes, each lane gets its own ack and its own notify fd. Otherwise a single
    // default notify fd is set, and ws_held_by_executor tests that fd for being 0 or more.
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
  for (int64_t lane : wsgi_lanes) serve_lane_inline(*pool, lane);

  auto kq = vintra_http::c::kqueue_backend::KqueueBackend::create();
  if (!kq) throw std::runtime_error(kq.error().message());
  qv_wsgi::threaded::DetachingBackend backend(std::move(kq.value()));
  vintra_http::event_loop::run_event_loop(listen_fd, handler, backend, config, opts.address(), true, shutdown_fd,
                                          bus_read_fd, pool.get(), pool->stream_read);

  int64_t unclean = 0;
  int64_t left = 0;
  {
    qv_wsgi::capi::ReleasedThreadState released;
    if (executor) {
      unclean += executors.stop_and_join(*pool, kJoinBudgetNs);
      left += executors.left_running;
    }
    // _exit skips destructors and the pool's teardown, so threads still inside the application are
    // left behind rather than joined.
    if (left >= 1) {
      qv_core::print_line("qvserve: " + std::to_string(left) + " handler thread(s) still inside the application " +
                          std::to_string(5) + " s after the drain; exiting without them");
      ::_exit(0);
    }
  }
  // This is reported only when every thread left, because a remaining thread has already ended the
  // process.
  if (unclean >= 1) qv_core::print_line(std::to_string(unclean) + " offload thread(s) did not exit cleanly");
}

}  // namespace qvserve
