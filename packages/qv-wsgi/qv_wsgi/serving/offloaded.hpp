#pragma once
// The single-loop topology with worker threads beside it: the loop's
// OffloadPool with one lane per mount, the blocking pool (and, where ASGI
// is served, the executor lanes), the ordinary event loop over a
// DetachingBackend, and a bounded stop that abandons threads stuck in the
// application by ending the process.
#include <cstdint>
#include <vector>

#include "qv_wsgi/options/serve_options.hpp"
#include "vintra_http/server_config.hpp"

namespace qv_wsgi::handler {
class WSGIHandler;
}

namespace qvserve {

// Time each group of worker threads gets to finish after the loop's drain.
inline constexpr int64_t kThreadJoinBudgetNs = 5'000'000'000;

// Runs the loop on the calling thread (which holds the Python thread state)
// until it has drained, then stops and joins the threads. Returns normally
// with the thread state held; throws (state held) on a set-up or loop
// error; ends the process with status 0 when threads stay stuck, and with
// status 1 and the message when a join fails. `listen_fd` passes to the
// loop, which closes it.
void _serve_offloaded(const qv_wsgi::cli::ServeOptions& opts, int64_t listen_fd,
                      qv_wsgi::handler::WSGIHandler& handler,
                      const vintra_http::server_config::ServerConfig& config, int64_t shutdown_fd,
                      bool asgi_executor, std::vector<int64_t> asgi_lanes, std::vector<int64_t> wsgi_lanes,
                      int64_t bus_read_fd, int64_t bus_write_fd);

// The blocking-thread count of the offloaded topology: none when a single
// ASGI application or all-ASGI mounts run on the executor.
int64_t _offloaded_blocking_count(const qv_wsgi::cli::ServeOptions& opts, bool asgi_executor,
                                  const std::vector<int64_t>& wsgi_lanes);

// True when QV_INVERTED is exactly "1" and the start qualifies (a single
// ASGI application on the executor, no blocking threads, no --realtime).
bool _inverted_requested(const qv_wsgi::cli::ServeOptions& opts, bool asgi_executor, int64_t blocking);

}  // namespace qvserve
