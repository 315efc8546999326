/*
 * Tears a socket record down and maps the errno of a failed close onto a typed error. teardown
 * shuts down only a record marked connected and closes only one not yet marked closed. It then
 * always clears the descriptor and the address texts, so a second call closes nothing.
 */
#include "vintra_http/socket.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace vintra_http::socket {

// Any errno outside the four listed, EBADF for example, gives nullopt, so teardown reports success
// for it.
std::optional<FatalCloseError> FatalCloseError::from_errno(int err) {
  switch (err) {
    case EINTR: return FatalCloseError(Kind::eintr, err);
    case EIO: return FatalCloseError(Kind::eio, err);
    case ENOSPC:
    case EDQUOT: return FatalCloseError(Kind::enospc_or_edquot, err);
    default: return std::nullopt;
  }
}

std::string_view FatalCloseError::message(Kind k) {
  switch (k) {
    case Kind::eintr: return "close (EINTR): The close() function was interrupted by a signal.";
    case Kind::eio:
      return "close (EIO): An I/O error occurred while reading from or writing to the file "
             "system.";
    case Kind::enospc_or_edquot:
      return "close (ENOSPC or EDQUOT): On NFS, these errors are not normally reported against "
             "the first write which exceeds the available storage space, but instead against "
             "a subsequent write, fsync, or close.";
  }
  // Reached only for a value outside the enumerators; gives an empty view.
  return {};
}

utils::Status<FatalCloseError> Socket::teardown() {
  if (connected && fd >= 0) {
    if (::shutdown(fd, SHUT_RDWR) != 0) {
      // Expected after the peer went away (EINVAL); nothing else matters
      // either, the close below is what frees the descriptor.
      (void)c::socket_error::ShutdownError::from_errno(errno);
    }
    connected = false;
  }
  std::optional<FatalCloseError> failure;
  if (!closed) {
    // Never retried: on Linux the descriptor is gone even after EINTR.
    if (fd >= 0 && ::close(fd) != 0) failure = FatalCloseError::from_errno(errno);
    closed = true;
  }
  fd = -1;
  // Swapping with an empty string also frees the buffers, which clear would keep.
  std::string().swap(local_address);
  std::string().swap(remote_address);
  if (failure) return utils::Err{*failure};
  return utils::Unit{};
}

}  // namespace vintra_http::socket
