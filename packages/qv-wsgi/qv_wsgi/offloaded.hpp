#pragma once
// The single-loop topology with worker threads: the loop on the calling
// thread over a DetachingBackend, one ASGI executor thread per ASGI lane,
// and the drain that stops and joins them within a budget.
#include <cstdint>
#include <vector>

#include "qv_wsgi/cli.hpp"
#include "vintra_http/server_config.hpp"

namespace qv_wsgi::handler {
class WSGIHandler;
}

namespace qvserve {

// Runs until the loop has stopped and its threads are joined; ends the
// process with _exit(0) when a thread stays inside its application past the
// budget. Throws with the reason of a set-up or loop failure.
void _serve_offloaded(const qv_wsgi::cli::ServeOptions& opts, int listen_fd, qv_wsgi::handler::WSGIHandler& handler,
                      const vintra_http::server_config::ServerConfig& config, int64_t shutdown_fd, bool asgi_executor,
                      std::vector<int64_t> asgi_lanes, std::vector<int64_t> wsgi_lanes, int64_t bus_read_fd,
                      int64_t bus_write_fd);

}  // namespace qvserve
