/*
 * Runs the inverted mode: it builds the application and handler, routes each job straight into
 * dispatch_job, and prepares the native loop on a kqueue backend without running it. The port made
 * here carries the raw addresses of the pool, handler, shared state, loop and backend, and the
 * bridge's asyncio loop drives passes through it. Those addresses point at locals of
 * serve_inverted, so they are valid only until it returns.
 */
#include "qv_wsgi/serving/inverted.hpp"

#include <memory>
#include <stdexcept>

#include "qv_core/out.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/serving/asgi_executor.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qv_wsgi::asgi_executor {

namespace {

// A negative descriptor means there is no such channel and is left alone; a failure to set the
// flag throws.
void make_nonblocking(int64_t fd) {
  if (fd < 0) return;
  auto st = vintra_http::c::kqueue::set_nonblocking(static_cast<int>(fd));
  if (!st) throw std::runtime_error(st.error().message());
}

}  // namespace

void serve_inverted(const cli::ServeOptions& opts, int64_t listener_fd,
                    const vintra_http::server_config::ServerConfig& config, const std::string& address,
                    int64_t shutdown_fd, vintra_http::offload::OffloadPool& pool, int64_t bus_read_fd) {
  auto app = std::make_unique<app::WSGIApp>(opts.module, opts.host, std::to_string(opts.port), opts.attr, "",
                                            opts.workers > 1, false, "asgi", true, "");
  handler::WSGIHandler handler(std::move(app), handler::WSGIHandler::mounts_for(opts), opts.realtime,
                               opts.health_path, opts.offloaded, "");
  handler.offload_pool = &pool;
  handler.default_notify_fd = pool.submit_write_fd(-1);
  _ensure_port_type();
  // One state for the whole serve, changed in place by the hook and by the
  // port alike: neither works on a copy the other would overwrite.
  auto state = std::make_unique<ExecutorState>(-1, pool.n_slots);
  ExecutorState* shared = state.get();
  vintra_http::offload::OffloadPool* pool_ptr = &pool;
  // The hook captures pointers rather than copies, so dispatch_job always changes the one shared
  // state.
  handler.direct_job_hook = [pool_ptr, shared](handler::WSGIHandler& h, int64_t slot) {
    return dispatch_job(*pool_ptr, h, *shared, slot);
  };

  auto kq = vintra_http::c::kqueue_backend::KqueueBackend::create();
  if (!kq) throw vintra_http::utils::Error(kq.error().message());
  vintra_http::c::kqueue_backend::KqueueBackend backend = std::move(kq.value());
  // This only prepares the loop; its passes run later from the asyncio side through the port.
  std::unique_ptr<vintra_http::event_loop::LoopState> loop = vintra_http::event_loop::prepare_loop(
      listener_fd, backend, config, address, true, shutdown_fd, bus_read_fd, &pool, pool.stream_read);

  PortFields fields;
  fields.pool_addr = reinterpret_cast<int64_t>(&pool);
  fields.handler_addr = reinterpret_cast<int64_t>(&handler);
  fields.state_addr = reinterpret_cast<int64_t>(shared);
  fields.lane = -1;
  fields.loop_addr = reinterpret_cast<int64_t>(loop.get());
  // The address is taken after the cast to the Backend base, so pass_with, which casts the address
  // back to Backend*, gets the same pointer.
  fields.backend_addr =
      reinterpret_cast<int64_t>(static_cast<vintra_http::event_loop::Backend*>(&backend));
  fields.inverted = 1;
  capi::Ref port = make_port(fields);
  app::WSGIApp& the_app = *handler.apps.front();
  the_app.bridge.set_port(port.get());
  const int64_t submit_fd = pool.submit_read_fd(-1);
  const int64_t ack_fd = pool.ack_read_fd(-1);
  // Both read ends are made non-blocking so that reading them from asyncio never stalls the single
  // thread.
  make_nonblocking(submit_fd);
  make_nonblocking(ack_fd);
  the_app.bridge.executor_init(submit_fd, ack_fd);
  qv_core::print_line("inverted: the event loop runs inside asyncio (kqueue fd " +
                      std::to_string(backend.kq()) + ")");
  // This blocks until the asyncio loop returns, after the native loop has stopped and drained.
  the_app.bridge.run_forever_inverted(backend.kq());
  // The loop state is freed while the handler and backend it refers to still exist.
  loop.reset();
  handler.shutdown_apps();
  handler.offload_pool = nullptr;
}

}  // namespace qv_wsgi::asgi_executor
