#pragma once
// The event backend of every loop that runs beside Python threads (and of
// the plain loop too): each kernel wait runs with the Python thread state
// released, so worker threads and an application's own background threads
// get the interpreter whenever the loop has nothing to do; everything else
// the loop does runs with it held.
#include <cstdint>

#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop_backend.hpp"

namespace qv_wsgi::threaded {

using vintra_http::c::kqueue_backend::KqueueBackend;

class DetachingBackend final : public vintra_http::event_loop_backend::EventLoopBackend {
 public:
  explicit DetachingBackend(KqueueBackend inner) : inner_(std::move(inner)) {}

  // Releases the thread state, waits, takes it back on both outcomes. The
  // caller holds the thread state.
  vintra_http::utils::Result<int64_t, vintra_http::utils::Error> poll(int64_t timeout_ms) override;
  void try_add_read(int64_t fd) override { inner_.try_add_read(fd); }
  void try_add_write_oneshot(int64_t fd) override { inner_.try_add_write_oneshot(fd); }
  void try_delete_read(int64_t fd) override { inner_.try_delete_read(fd); }
  void try_add_timer(uint64_t ident, int64_t ms) override { inner_.try_add_timer(ident, ms); }
  void try_delete_timer(uint64_t ident) override { inner_.try_delete_timer(ident); }
  int64_t kq() const override { return inner_.kq(); }
  const vintra_http::c::kqueue::KEvent* events() const override { return inner_.events(); }

 private:
  KqueueBackend inner_;
};

}  // namespace qv_wsgi::threaded
