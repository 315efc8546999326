#pragma once
// What a set-up hands its worker threads (the loop's OffloadPool, its
// handler) must live as long as those threads. A set-up or loop that fails
// after some threads started leaves the scope with them still running and
// never joined: then the owned objects are left to the process's end
// instead of being destroyed under them.
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>

#include "qv_http/process/threads.hpp"

namespace qv_wsgi::serving {

// True when `set` (may be null) has a thread started and not joined.
inline bool any_pending(const qv_http::threads::ThreadSet* set) {
  if (set == nullptr) return false;
  for (int64_t i = 0; i < set->count(); ++i)
    if (set->pending(i)) return true;
  return false;
}

template <class... Owned>
class KeepWhileRunning {
 public:
  // `running` is asked at scope exit; the owners are borrowed, not taken.
  explicit KeepWhileRunning(std::function<bool()> running, std::unique_ptr<Owned>&... owned)
      : running_(std::move(running)), owned_(owned...) {}
  KeepWhileRunning(const KeepWhileRunning&) = delete;
  KeepWhileRunning& operator=(const KeepWhileRunning&) = delete;
  ~KeepWhileRunning() {
    if (!running_()) return;
    std::apply([](auto&... o) { ((void)o.release(), ...); }, owned_);
  }

 private:
  std::function<bool()> running_;
  std::tuple<std::unique_ptr<Owned>&...> owned_;
};

}  // namespace qv_wsgi::serving
