/*
 * Wraps one kqueue descriptor together with a fixed array of event records that each poll fills.
 * create opens the queue, and moves hand the descriptor on by leaving -1 in the source, so only
 * one object ever closes it. Every registration call discards the kernel's answer, and write waits
 * and timers are registered one-shot, so the caller must add them again for each wait.
 */
#include "vintra_http/c/kqueue_backend.hpp"

#include <utility>

namespace vintra_http::c::kqueue_backend {

using namespace kqueue;

utils::Result<KqueueBackend, utils::Error> KqueueBackend::create() {
  auto kq = kqueue_create();
  // A failure from kqueue_create is passed on unchanged, and no backend object is made.
  if (!kq) return utils::Err{std::move(kq).error()};
  return KqueueBackend(*kq);
}

// The source keeps -1, so its destructor and any later assignment skip the close; the event array
// is copied, not shared.
KqueueBackend::KqueueBackend(KqueueBackend&& other) noexcept
    : kq_(std::exchange(other.kq_, -1)), events_(other.events_) {}

KqueueBackend& KqueueBackend::operator=(KqueueBackend&& other) noexcept {
  // Without this check a self-move would close the queue while keeping its number.
  if (this != &other) {
    if (kq_ >= 0) kqueue_close(static_cast<int>(kq_));
    kq_ = std::exchange(other.kq_, -1);
    events_ = other.events_;
  }
  return *this;
}

KqueueBackend::~KqueueBackend() {
  if (kq_ >= 0) kqueue_close(static_cast<int>(kq_));
}

utils::Result<int64_t, utils::Error> KqueueBackend::poll(int64_t timeout_ms) {
  // At most kMaxEvents records are written into events_, which events() exposes to the caller.
  return kevent_poll(kq_, events_.data(), kMaxEvents, timeout_ms);
}

void KqueueBackend::try_add_read(int64_t fd) {
  (void)kevent_register_one(kq_, static_cast<uint64_t>(fd), EVFILT_READ, EV_ADD);
}

// EV_ONESHOT makes the kernel drop the filter after it fires once, so each wait for writability
// needs a new call.
void KqueueBackend::try_add_write_oneshot(int64_t fd) {
  (void)kevent_register_one(kq_, static_cast<uint64_t>(fd), EVFILT_WRITE, EV_ADD | EV_ONESHOT);
}

void KqueueBackend::try_delete_read(int64_t fd) {
  (void)kevent_register_one(kq_, static_cast<uint64_t>(fd), EVFILT_READ, EV_DELETE);
}

// Timers are keyed by ident under EVFILT_TIMER, apart from read and write filters on descriptors;
// being one-shot, a timer fires once after ms.
void KqueueBackend::try_add_timer(uint64_t ident, int64_t ms) {
  (void)kevent_register_one(kq_, ident, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, ms);
}

void KqueueBackend::try_delete_timer(uint64_t ident) {
  (void)kevent_register_one(kq_, ident, EVFILT_TIMER, EV_DELETE);
}

}  // namespace vintra_http::c::kqueue_backend
