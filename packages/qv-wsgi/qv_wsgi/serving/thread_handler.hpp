#pragma once
// serving/: how one process serves: pool threads, executor lanes, topologies.
//
// What a worker thread hands over to build its own handler, and the shape
// every such handler has. The pool and serving-thread bodies are templates
// over a ThreadHandler, so nothing here ties them to one implementation.
#include <concepts>
#include <cstdint>
#include <memory>

#include "qv_wsgi/options/serve_options.hpp"

namespace qv_wsgi::thread_handler {

struct ThreadContext {
  int64_t index = 0;        // the thread's index in its set
  cli::ServeOptions opts;   // the process's options
  int64_t lane = -1;        // lane served, which is also the mount built; -1 = all mounts
  int64_t hold_fd = -1;     // write end of the worker's own bus lane under --realtime
  bool offloaded = false;   // a blocking-pool thread working for a loop on another thread
  int64_t stream_fd = -1;   // write end of the pool's stream channel
};

// A handler type a worker thread can build for itself: H::make(ctx) gives a
// fresh handler owned by the calling thread, or throws with the reason.
template <class H>
concept ThreadHandler = requires(const ThreadContext& ctx) {
  { H::make(ctx) } -> std::same_as<std::unique_ptr<H>>;
};

}  // namespace qv_wsgi::thread_handler
