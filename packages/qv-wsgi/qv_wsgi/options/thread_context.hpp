#pragma once
// What a worker thread hands over to build its own handler: the process's
// options and the thread's place among the others. A record of options, so
// it sits below the handler that reads it and the serving code that fills it.
#include <cstdint>

#include "qv_wsgi/options/serve_options.hpp"

namespace qv_wsgi::cli {

struct ThreadContext {
  int64_t index = 0;        // the thread's index in its set
  ServeOptions opts;        // the process's options
  int64_t lane = -1;        // lane served, which is also the mount built; -1 = all mounts
  int64_t hold_fd = -1;     // write end of the worker's own bus lane under --realtime
  bool offloaded = false;   // a blocking-pool thread working for a loop on another thread
  int64_t stream_fd = -1;   // write end of the pool's stream channel
};

}  // namespace qv_wsgi::cli
