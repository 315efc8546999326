/*
 * Creates a connected pair of Unix datagram sockets, turns a failure into an error built from
 * errno, and reports both new descriptors to the kqueue layer before returning them as a pair.
 */
#include "vintra_http/c/socketpair.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "vintra_http/c/errno_text.hpp"
#include "vintra_http/c/kqueue.hpp"

namespace vintra_http::c::socketpair {

utils::Result<std::pair<int, int>, utils::Error> socketpair_dgram() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
    return utils::Err{errno_text::errno_error("socketpair() failed, errno: ", errno)};
  kqueue::note_new_descriptor(fds[0]);
  kqueue::note_new_descriptor(fds[1]);
  return std::pair<int, int>{fds[0], fds[1]};
}

}  // namespace vintra_http::c::socketpair
