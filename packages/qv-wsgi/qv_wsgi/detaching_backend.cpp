/*
 * Releases the Python thread state for the length of one kernel wait, then takes it back.
 */
#include "qv_wsgi/detaching_backend.hpp"

#include "qv_wsgi/capi.hpp"

namespace qv_wsgi::threaded {

vintra_http::utils::Result<int64_t, vintra_http::utils::Error> DetachingBackend::poll(int64_t timeout_ms) {
  capi::ReleasedThreadState released;
  return inner_.poll(timeout_ms);
}

}  // namespace qv_wsgi::threaded
