/*
 * Thin wrappers over single socket calls that turn a negative return into a typed error built from
 * errno. accept_with_peer also reads an IPv4 peer's address and port, and send always adds
 * MSG_NOSIGNAL.
 */
#include "vintra_http/c/socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "vintra_http/c/kqueue.hpp"

namespace vintra_http::c::socket {

using namespace socket_error;

utils::Status<SetsockoptError> setsockopt(int fd, int level, int option, int value) {
  // Copying into int32_t makes the size passed exactly four bytes, whatever int is.
  int32_t v = value;
  if (::setsockopt(fd, level, option, &v, sizeof v) != 0)
    return utils::Err{SetsockoptError::from_errno(errno)};
  return utils::Unit{};
}

utils::Result<AcceptedPeer, AcceptError> accept_with_peer(int listen_fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // accept4 sets non-blocking and close-on-exec in the same call, so the new descriptor never
  // exists without them.
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return utils::Err{AcceptError::from_errno(errno)};
  kqueue::note_new_descriptor(fd);
  AcceptedPeer peer{fd, {}, 0};
  if (addr.sin_family == AF_INET && len >= 8) {
    const auto* b = reinterpret_cast<const unsigned char*>(&addr.sin_addr.s_addr);
    for (int i = 0; i < 4; ++i) {
      if (i) peer.address += '.';
      peer.address += std::to_string(b[i]);
    }
    // sin_port is in network order; ntohs gives the host-order port, for example bytes 0x1F 0x90
    // give 8080.
    peer.port = ntohs(addr.sin_port);
  }
  return peer;
}

utils::Result<uint64_t, RecvError> recv(int fd, void* destination, uint64_t length, int flags) {
  ssize_t n = ::recv(fd, destination, length, flags);
  if (n < 0) return utils::Err{RecvError::from_errno(errno)};
  // n is not negative here, so the cast keeps its value; 0 means end of stream.
  return static_cast<uint64_t>(n);
}

utils::Result<uint64_t, SendError> send(int fd, const void* source, uint64_t length, int flags) {
  ssize_t n = ::send(fd, source, length, flags | MSG_NOSIGNAL);
  if (n < 0) return utils::Err{SendError::from_errno(errno)};
  return static_cast<uint64_t>(n);
}

}  // namespace vintra_http::c::socket
