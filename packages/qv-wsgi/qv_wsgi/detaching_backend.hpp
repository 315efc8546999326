#pragma once
// DetachingBackend: the event backend of a loop with worker threads beside
// it. Every kernel wait runs with the Python thread state released, so the
// workers get the interpreter while the loop sleeps; everything else runs
// with it held.
#include <utility>

#include "qv_wsgi/capi.hpp"
#include "vintra_http/c/kqueue_backend.hpp"

namespace qv_wsgi::threaded {

class DetachingBackend final : public vintra_http::event_loop_backend::EventLoopBackend {
 public:
  explicit DetachingBackend(vintra_http::c::kqueue_backend::KqueueBackend inner) : inner_(std::move(inner)) {}

  vintra_http::utils::Result<int64_t, vintra_http::utils::Error> poll(int64_t timeout_ms) override {
    capi::ReleasedThreadState released;
    return inner_.poll(timeout_ms);
  }
  void try_add_read(int64_t fd) override { inner_.try_add_read(fd); }
  void try_add_write_oneshot(int64_t fd) override { inner_.try_add_write_oneshot(fd); }
  void try_delete_read(int64_t fd) override { inner_.try_delete_read(fd); }
  void try_add_timer(uint64_t ident, int64_t ms) override { inner_.try_add_timer(ident, ms); }
  void try_delete_timer(uint64_t ident) override { inner_.try_delete_timer(ident); }
  int64_t kq() const override { return inner_.kq(); }
  const vintra_http::c::kqueue::KEvent* events() const override { return inner_.events(); }

 private:
  vintra_http::c::kqueue_backend::KqueueBackend inner_;
};

}  // namespace qv_wsgi::threaded
