/*
 * Releases the Python thread state around each kernel wait: AfterEachWait takes it back when poll
 * returns, while OnDemand keeps it released in saved_ until reattach restores it.
 */
#include "qv_wsgi/serving/detaching_backend.hpp"

namespace qv_wsgi::threaded {

vintra_http::utils::Result<int64_t, vintra_http::utils::Error> DetachingBackend::poll(int64_t timeout_ms) {
  if (mode_ == Reattach::AfterEachWait) {
    capi::ReleasedThreadState released;
    return inner_.poll(timeout_ms);
  }
  if (saved_ == nullptr) saved_ = capi::api().PyEval_SaveThread();
  return inner_.poll(timeout_ms);
}

void DetachingBackend::reattach() {
  if (saved_ == nullptr) return;
  capi::api().PyEval_RestoreThread(saved_);
  saved_ = nullptr;
}

}  // namespace qv_wsgi::threaded
