/*
 * Creates the pipe whose two ends are returned as (read end, write end).
 */
#include "vintra_http/c/pipe.hpp"

#include <unistd.h>

#include <cerrno>

#include "vintra_http/c/errno_text.hpp"
#include "vintra_http/c/kqueue.hpp"

namespace vintra_http::c::pipe {

utils::Result<std::pair<int, int>, utils::Error> create_shutdown_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return utils::Err{errno_text::errno_error("pipe() failed, errno: ", errno)};
  // Both ends go to note_new_descriptor, but only once pipe() has succeeded; on failure nothing is
  // noted.
  kqueue::note_new_descriptor(fds[0]);
  kqueue::note_new_descriptor(fds[1]);
  return std::pair<int, int>{fds[0], fds[1]};
}

}  // namespace vintra_http::c::pipe
