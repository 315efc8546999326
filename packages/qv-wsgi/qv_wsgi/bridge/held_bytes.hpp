#pragma once
// A large bytes body sent from the Python object itself: the response holds
// one reference instead of a copy. The loop lets go of it on its own thread,
// which does not hold the interpreter; the reference then waits here until a
// thread that holds it drops the lot.
#include <cstddef>

#include "qv_wsgi/bridge/capi.hpp"
#include "vintra_http/http/held_body.hpp"

namespace qv_wsgi::held_bytes {

using vintra_http::http::held_body::HeldBody;

// Whether `body` is sent by reference: an exact bytes object (immutable)
// at least kLargeBodyAt long. Needs the interpreter.
bool worth_holding(capi::PyObject* body);

// A new reference to the exact bytes object `body`, over its own buffer.
// Needs the interpreter.
HeldBody hold(capi::PyObject* body);

// Drops the references let go of by threads without the interpreter. Needs
// it; cheap when there are none.
void release_pending();

// References waiting to be dropped.
size_t pending_count();

}  // namespace qv_wsgi::held_bytes
