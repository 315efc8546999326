#pragma once
// One serving thread of the threaded topology: its own handler and bridges,
// its own OffloadPool with blocking-pool threads where its lanes need them,
// and a complete event loop on its own duplicate of the listening socket.
#include <cstdint>
#include <string>
#include <vector>

#include "qv_http/process/threads.hpp"
#include "vintra_http/server_config.hpp"

namespace qv_wsgi::threaded {

// Built by the main thread before any serving thread starts; read, never
// written, by every serving thread until they have all been joined.
struct ThreadedContext {
  vintra_http::server_config::ServerConfig config;
  std::string address;
  int64_t listener_fd = -1;
  std::vector<int64_t> bus_read_fds;
  std::vector<int64_t> bus_write_fds;
  int64_t blocking = 0;        // blocking-pool threads per serving thread
  bool asgi_executor = false;  // executor threads serve the ASGI applications
};

// The pthread start routine (worker entry frame, prefix "thread[i]").
// The block's `context` is the ThreadedContext, `opts` the ServeOptions.
void* _thread_body(void* block);

// One serving thread's life: handler, workers, loop until its shutdown pipe
// says "!", drain, stop its workers, shut its applications down.
void _serve_one(qv_http::threads::ThreadBlock& block);

}  // namespace qv_wsgi::threaded
