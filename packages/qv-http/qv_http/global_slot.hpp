#pragma once
// Process-wide words that signal handlers read. A handler may run on any
// thread at any moment, so each word is a lock-free atomic written before the
// handler that reads it is installed.
#include <atomic>
#include <cstdint>
#include <vector>

namespace qv_http::global_slot {

// The write end of the shutdown pipe; 0 means none.
std::atomic<int64_t>* _shutdown_fd_slot();

// How many worker pids the supervisor publishes for signal forwarding.
inline constexpr int64_t kMaxPublishedPids = 64;

// 65 words: word 0 is the published count (0..64), words 1..64 the worker
// pids in index order (0 for an empty entry). A reader looks only at the
// words the count covers.
std::atomic<int64_t>* _child_pid_slot();

// The signal that asked the supervisor to stop (SIGTERM or SIGINT), 0 while
// none did. Set by the forwarding handler, so a stop asked at any moment is
// never lost: the supervisor reads it before every respawn and re-fork.
std::atomic<int64_t>* _stop_request_slot();

// Publishes the first min(size, 64) pids (a negative pid as 0). The count is
// lowered before the words are written and raised only after, so a handler
// never reads a word that is being written.
void publish_child_pids(const std::vector<int64_t>& pids);

}  // namespace qv_http::global_slot
