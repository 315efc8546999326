#pragma once
// The event backend over this process's kqueue layer. One thread owns it.
#include <array>
#include <cstdint>

#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/event_loop_backend.hpp"
#include "vintra_http/utils/error.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::c::kqueue_backend {

using kqueue::KEvent;

class KqueueBackend final : public event_loop_backend::EventLoopBackend {
 public:
  // A new queue with 64 zeroed records. Plain error "kqueue() failed,
  // errno: " and the errno's description.
  static utils::Result<KqueueBackend, utils::Error> create();

  KqueueBackend(KqueueBackend&& other) noexcept;
  KqueueBackend& operator=(KqueueBackend&& other) noexcept;
  KqueueBackend(const KqueueBackend&) = delete;
  KqueueBackend& operator=(const KqueueBackend&) = delete;
  ~KqueueBackend() override;

  utils::Result<int64_t, utils::Error> poll(int64_t timeout_ms) override;
  void try_add_read(int64_t fd) override;
  void try_add_write_oneshot(int64_t fd) override;
  void try_delete_read(int64_t fd) override;
  void try_add_timer(uint64_t ident, int64_t ms) override;
  void try_delete_timer(uint64_t ident) override;

  int64_t kq() const override { return kq_; }
  const KEvent* events() const override { return events_.data(); }

 private:
  explicit KqueueBackend(int kq) : kq_(kq) {}

  int64_t kq_ = -1;
  std::array<KEvent, kqueue::kMaxEvents> events_{};
};

}  // namespace vintra_http::c::kqueue_backend
