#pragma once
// A listening socket on 127.0.0.1 at a free port, for tests that talk to
// real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv_test {

// Returns the descriptor (or -1) and stores the chosen port. `type_flags`
// joins SOCK_STREAM (SOCK_NONBLOCK, SOCK_CLOEXEC).
inline int listen_on_loopback(int type_flags, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | type_flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace qv_test
