#include "qv_http/global_slot.hpp"

namespace qv_http::global_slot {

namespace {
std::atomic<int64_t> qv_http_shutdown_write_fd{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "signal handlers need lock-free words");
}  // namespace

std::atomic<int64_t>* _shutdown_fd_slot() { return &qv_http_shutdown_write_fd; }

}  // namespace qv_http::global_slot
