/*
 * Implements the common worker frame. It names each kind of thread for its log lines, and wraps
 * one serve routine in interpreter acquisition, error capture and a final status store.
 */
#include "qv_wsgi/serving/worker_entry.hpp"

#include <exception>

#include "qv_core/out.hpp"
#include "qv_wsgi/bridge/capi.hpp"

namespace qv_wsgi::worker_entry {

using qv_http::threads::kStatusFailed;
using qv_http::threads::kStatusOk;

// Serving breaks out of the switch to the final return, as does any value outside the enum, so
// both get "thread[i]".
std::string worker_prefix(WorkerKind kind, int64_t index) {
  switch (kind) {
    case WorkerKind::Pool:
      return "blocking-thread[" + std::to_string(index) + "]";
    case WorkerKind::Executor:
      return "asgi-executor";
    case WorkerKind::Serving:
      break;
  }
  return "thread[" + std::to_string(index) + "]";
}

void* run_worker(void* arg, WorkerKind kind, ServeFn serve) noexcept {
  auto* block = static_cast<ThreadBlock*>(arg);
  int64_t status = kStatusOk;
  {
    const capi::Api& a = capi::api();
    // Ensure gives this thread a thread state and the interpreter; Release below returns both,
    // whether or not serve threw.
    const capi::PyGILState_STATE token = a.PyGILState_Ensure();
    std::string failure;
    try {
      serve(*block);
    } catch (const std::exception& e) {
      failure = e.what();
      status = kStatusFailed;
    } catch (...) {
      failure = "unknown error";
      status = kStatusFailed;
    }
    if (status != kStatusOk) qv_core::print_line(worker_prefix(kind, block->index) + " raised: " + failure);
    a.PyGILState_Release(token);
  }
  // This release store happens after the interpreter is given back, so a joiner's acquire load
  // that sees it can rely on that.
  block->status.store(status, std::memory_order_release);
  return nullptr;
}

}  // namespace qv_wsgi::worker_entry
