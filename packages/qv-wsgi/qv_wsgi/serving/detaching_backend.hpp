#pragma once
// The event backend of every loop that runs beside Python threads (and of
// the plain loop too): each kernel wait runs with the Python thread state
// released, so worker threads and an application's own background threads
// get the interpreter whenever the loop has nothing to do; everything else
// the loop does runs with it held.
#include <cstdint>

#include "qv_wsgi/bridge/capi.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop_backend.hpp"

namespace qv_wsgi::threaded {

using vintra_http::c::kqueue_backend::KqueueBackend;

class DetachingBackend final : public vintra_http::event_loop_backend::EventLoopBackend {
 public:
  // AfterEachWait: every wait gives the thread state back on return.
  // OnDemand: the state stays released after a wait; whoever calls into
  // Python attaches for that call (see OnDemandService), so the loop's own
  // answers never queue behind busy Python threads for the interpreter.
  enum class Reattach { AfterEachWait, OnDemand };

  explicit DetachingBackend(KqueueBackend inner, Reattach mode = Reattach::AfterEachWait)
      : inner_(std::move(inner)), mode_(mode) {}
  // Takes the thread state back if a wait left it released.
  ~DetachingBackend() override { reattach(); }

  // Releases the thread state (when held) and waits; AfterEachWait takes it
  // back on both outcomes.
  vintra_http::utils::Result<int64_t, vintra_http::utils::Error> poll(int64_t timeout_ms) override;
  // OnDemand: the calling thread holds the thread state again afterwards.
  void reattach();
  void try_add_read(int64_t fd) override { inner_.try_add_read(fd); }
  void try_add_write_oneshot(int64_t fd) override { inner_.try_add_write_oneshot(fd); }
  void try_delete_read(int64_t fd) override { inner_.try_delete_read(fd); }
  void try_add_timer(uint64_t ident, int64_t ms) override { inner_.try_add_timer(ident, ms); }
  void try_delete_timer(uint64_t ident) override { inner_.try_delete_timer(ident); }
  int64_t kq() const override { return inner_.kq(); }
  const vintra_http::c::kqueue::KEvent* events() const override { return inner_.events(); }

 private:
  KqueueBackend inner_;
  Reattach mode_;
  capi::PyThreadState* saved_ = nullptr;  // OnDemand: released since the last wait
};

}  // namespace qv_wsgi::threaded
