#pragma once
// The inverted mode: a single ASGI application with the whole serving
// process on one thread, the native event loop driven from inside the
// application's asyncio loop, one non-blocking pass at a time.
#include <cstdint>
#include <string>

#include "qv_wsgi/options/serve_options.hpp"
#include "vintra_http/server_config.hpp"

namespace vintra_http::offload {
class OffloadPool;
}

namespace qv_wsgi::asgi_executor {

// Builds its own application (lifespan started here) and handler, hooks
// every job of the application straight into dispatch_job, and runs the
// asyncio loop until the native loop has stopped and drained; then the
// lifespan shutdown. `pool` already holds its stream channel and base ack
// channel. Throws on any set-up error.
void serve_inverted(const cli::ServeOptions& opts, int64_t listener_fd,
                    const vintra_http::server_config::ServerConfig& config, const std::string& address,
                    int64_t shutdown_fd, vintra_http::offload::OffloadPool& pool, int64_t bus_read_fd);

}  // namespace qv_wsgi::asgi_executor
