#pragma once
// One system call each on sockets, failures as typed errors.
#include <cstdint>
#include <string>

#include "vintra_http/c/socket_error.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::c::socket {

// setsockopt with a 32-bit integer value.
utils::Status<socket_error::SetsockoptError> setsockopt(int fd, int level, int option, int value);

struct AcceptedPeer {
  int fd;
  std::string address;  // dotted quad, empty when the peer is not IPv4
  int port;             // host order, 0 when the peer is not IPv4
};

// Accepts one connection, already non-blocking and close-on-exec.
utils::Result<AcceptedPeer, socket_error::AcceptError> accept_with_peer(int listen_fd);

// One recv() of at most `length` bytes into `destination` (which must have
// room for them). 0 at end of stream.
utils::Result<uint64_t, socket_error::RecvError> recv(int fd, void* destination, uint64_t length,
                                                      int flags);

// One send() of `length` bytes; MSG_NOSIGNAL is always added, so a closed
// peer gives EPIPE instead of a signal.
utils::Result<uint64_t, socket_error::SendError> send(int fd, const void* source, uint64_t length,
                                                      int flags);

}  // namespace vintra_http::c::socket
