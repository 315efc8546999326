#pragma once
// A non-blocking datagram socket pair, closed at the end of the test: the
// tests write to `a` and read what the code under test sent on `b`.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qv_test {

struct DatagramPair {
  int a = -1, b = -1;
  explicit DatagramPair(int buffer = 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) ADD_FAILURE() << "socketpair";
    a = fds[0];
    b = fds[1];
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (buffer > 0) {
      ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      ::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
  }
  DatagramPair(const DatagramPair&) = delete;
  DatagramPair& operator=(const DatagramPair&) = delete;
  ~DatagramPair() {
    ::close(a);
    ::close(b);
  }
  // The next datagram on `b`, empty when there is none.
  std::vector<uint8_t> read_one() const {
    std::vector<uint8_t> buf(70000);
    const ssize_t n = ::recv(b, buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  // Sends one datagram after another until the channel refuses; how many went.
  int fill(size_t size = 4096) const {
    std::vector<uint8_t> d(size, 0xAB);
    int n = 0;
    while (::send(a, d.data(), d.size(), MSG_DONTWAIT) == static_cast<ssize_t>(d.size())) ++n;
    return n;
  }
};

}  // namespace qv_test
