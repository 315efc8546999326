#pragma once
// Bus lanes and the shared page as start-up makes them, for the tests of
// the bus writer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv_core/bus_writer.hpp"
#include "qv_core/shared_id.hpp"

namespace bus_fixture {

namespace sp = qv_core::shared_page;
using Clock = std::chrono::steady_clock;

// The page start-up maps: counter, mark, lane count, one record per lane.
class Page {
 public:
  explicit Page(int64_t lanes) {
    mem_ = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem_, MAP_FAILED);
    EXPECT_EQ(qv_shared_page_mark(address()), 0);
    word(sp::kLaneCountAt) = lanes;
  }
  ~Page() { ::munmap(mem_, 4096); }
  uint64_t address() const { return reinterpret_cast<uint64_t>(mem_); }
  int64_t& word(size_t at) { return *reinterpret_cast<int64_t*>(static_cast<char*>(mem_) + at); }
  int64_t lost(int64_t lane) {
    return __atomic_load_n(&word(sp::kLanesAt + static_cast<size_t>(lane) * sp::kLaneBytes), __ATOMIC_ACQUIRE);
  }
  void name_reader(int64_t lane, int64_t tid) {
    __atomic_store_n(&word(sp::kLanesAt + static_cast<size_t>(lane) * sp::kLaneBytes + sp::kLaneReaderAt), tid,
                     __ATOMIC_RELEASE);
  }

 private:
  void* mem_ = nullptr;
};

// One lane as start-up makes it: a datagram pair, both ends non-blocking.
struct Lane {
  Lane() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    const int size = 262144;
    (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Lane() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  // Every frame readable now, each as (id, payload).
  void drain(std::vector<std::pair<int64_t, std::string>>& into) const {
    std::vector<uint8_t> buf(70000);
    for (;;) {
      const ssize_t n = ::recv(fds[0], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 10) return;
      int64_t id = 0;
      std::memcpy(&id, buf.data(), 8);
      const size_t channel = buf[8] | (buf[9] << 8);
      into.emplace_back(id, std::string(reinterpret_cast<char*>(buf.data()) + 10 + channel,
                                        static_cast<size_t>(n) - 10 - channel));
    }
  }
  int fds[2] = {-1, -1};
};

inline int64_t publish(const std::vector<const Lane*>& lanes, uint64_t page, const std::string& payload,
                bool may_wait = true) {
  std::vector<int32_t> fds, numbers;
  for (size_t i = 0; i < lanes.size(); ++i) {
    fds.push_back(lanes[i]->write_end());
    numbers.push_back(static_cast<int32_t>(i));
  }
  return qv_bus_publish(fds.data(), numbers.data(), static_cast<int32_t>(fds.size()), page, "news", 4,
                        payload.data(), static_cast<uint32_t>(payload.size()), may_wait ? 1 : 0);
}

// Reads `lane` until `want` frames came or a deadline that only ends a hung test.
inline std::vector<std::pair<int64_t, std::string>> read_frames(const Lane& lane, size_t want) {
  std::vector<std::pair<int64_t, std::string>> got;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (got.size() < want && Clock::now() < deadline) {
    lane.drain(got);
    std::this_thread::yield();
  }
  return got;
}

}  // namespace bus_fixture
