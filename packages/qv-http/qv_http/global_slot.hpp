#pragma once
// Process-wide words that signal handlers read. A handler may run on any
// thread at any moment, so each word is a lock-free atomic written before the
// handler that reads it is installed.
#include <atomic>
#include <cstdint>

namespace qv_http::global_slot {

// The write end of the shutdown pipe; 0 means none.
std::atomic<int64_t>* _shutdown_fd_slot();

}  // namespace qv_http::global_slot
