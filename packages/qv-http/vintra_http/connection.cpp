/*
 * Builds the generic errno member of ListenerError by joining the shared prefix with the errno's
 * description.
 */
#include "vintra_http/connection.hpp"

#include "vintra_http/c/errno_text.hpp"

namespace vintra_http::connection {

ListenerError ListenerError::from_errno(int err) {
  return c::errno_text::errno_error(kListenerGenericPrefix, err);
}

}  // namespace vintra_http::connection
