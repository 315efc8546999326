#pragma once
// What the event loop needs of its event source: waiting for readiness and
// registering interest. Implementations: KqueueBackend, and wrappers around
// it (a wrapper may, for instance, release the Python thread state around
// every wait).
#include <cstdint>

#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/utils/error.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::event_loop_backend {

using c::kqueue::KEvent;

class EventLoopBackend {
 public:
  virtual ~EventLoopBackend() = default;

  // Waits at most `timeout_ms` for at most 64 events and returns how many
  // records `events()` now holds (0 on time-out or a signal).
  virtual utils::Result<int64_t, utils::Error> poll(int64_t timeout_ms) = 0;

  // Interest changes; failures are dropped. A caller that must know uses
  // kevent_register_one on kq() itself.
  virtual void try_add_read(int64_t fd) = 0;
  virtual void try_add_write_oneshot(int64_t fd) = 0;
  virtual void try_delete_read(int64_t fd) = 0;
  virtual void try_add_timer(uint64_t ident, int64_t ms) = 0;
  virtual void try_delete_timer(uint64_t ident) = 0;

  // The queue descriptor, for direct registrations.
  virtual int64_t kq() const = 0;
  // The records the last poll stored (64 of them; the first n are valid).
  virtual const KEvent* events() const = 0;
};

}  // namespace vintra_http::event_loop_backend
