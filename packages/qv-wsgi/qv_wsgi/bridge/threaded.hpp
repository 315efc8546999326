#pragma once
// What the interpreter says about free threading.
#include <string>

namespace qv_wsgi::threaded {

struct FreeThreadingInfo {
  std::string version;  // "3.13.1"
  bool free_threaded = false;  // a build with Py_GIL_DISABLED
  bool gil_enabled = true;     // the GIL is on right now
};

// Asks the running interpreter (started on first use). The caller holds the
// thread state. Throws capi::PyError or interpreter::StartError.
FreeThreadingInfo probe_free_threading();

}  // namespace qv_wsgi::threaded
