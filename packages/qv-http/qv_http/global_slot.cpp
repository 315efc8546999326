/*
 * Storage behind the slot accessors: three groups of lock-free atomics handed out as pointers,
 * shared by signal handlers and the supervisor without locks. publish_child_pids orders its stores
 * so the count covers only entries already written.
 */
#include "qv_http/global_slot.hpp"

#include <algorithm>

namespace qv_http::global_slot {

namespace {
std::atomic<int64_t> qv_http_shutdown_write_fd{0};
std::atomic<int64_t> qv_http_child_pids[1 + kMaxPublishedPids]{};
std::atomic<int64_t> qv_http_stop_request{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "signal handlers need lock-free words");
}  // namespace

std::atomic<int64_t>* _shutdown_fd_slot() { return &qv_http_shutdown_write_fd; }

std::atomic<int64_t>* _child_pid_slot() { return qv_http_child_pids; }

std::atomic<int64_t>* _stop_request_slot() { return &qv_http_stop_request; }

void publish_child_pids(const std::vector<int64_t>& pids) {
  std::atomic<int64_t>* table = _child_pid_slot();
  int64_t n = std::min<int64_t>(static_cast<int64_t>(pids.size()), kMaxPublishedPids);
  int64_t old = table[0].load();
  if (n < old) table[0].store(n);
  for (int64_t i = 0; i < n; ++i) {
    int64_t pid = pids[static_cast<size_t>(i)];
    // A negative pid, such as a removed entry's -1, is published as 0, which the forwarding
    // handler skips because it signals only pids of 1 or more.
    table[1 + i].store(pid < 0 ? 0 : pid);
  }
  if (n >= old) table[0].store(n);
}

}  // namespace qv_http::global_slot
