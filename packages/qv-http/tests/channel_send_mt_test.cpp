// What must still reach a worker's channel at a stop: every datagram, in
// order, as a slow reader makes room; nothing more once the reader is gone
// or the time is up, and the count of what did not go.
#include "vintra_http/offload/channel_send.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace off = vintra_http::offload;
using Bytes = std::vector<uint8_t>;

struct Channel {
  int read = -1;
  int write = -1;
  Channel() {
    int p[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, p), 0);
    read = p[0];
    write = p[1];
  }
  ~Channel() {
    if (read >= 0) ::close(read);
    ::close(write);
  }
  // Fills the channel with junk; how many datagrams it took.
  int fill() const {
    const Bytes junk(4096, 0xEE);
    int n = 0;
    while (::send(write, junk.data(), junk.size(), MSG_DONTWAIT) > 0) ++n;
    return n;
  }
};

Bytes numbered(int i) {
  const std::string s = "d" + std::to_string(i);
  return Bytes(s.begin(), s.end());
}

TEST(ChannelSend, FullMeansWaitAndAGoneReaderMeansFailed) {
  Channel c;
  EXPECT_EQ(off::send_once(c.write, numbered(1)), off::Sent::Whole);
  ASSERT_GT(c.fill(), 0);
  EXPECT_EQ(off::send_once(c.write, numbered(2)), off::Sent::Full);
  ::close(c.read);
  c.read = -1;
  EXPECT_EQ(off::send_once(c.write, numbered(3)), off::Sent::Failed);
  EXPECT_EQ(off::send_once(-1, numbered(4)), off::Sent::Failed);
}

// A reader that is busy a while and then reads gets everything, in order,
// on each of two channels handed over together.
TEST(ChannelSend, AHandOverWaitsForASlowReaderAndKeepsTheOrder) {
  Channel a, b;
  const int junk_a = a.fill();
  const int junk_b = b.fill();
  std::vector<off::Handover> items(2);
  items[0].fd = a.write;
  items[1].fd = b.write;
  for (int i = 0; i < 300; ++i) {
    items[0].datagrams.push_back(numbered(i));
    items[1].datagrams.push_back(numbered(1000 + i));
  }
  std::atomic<bool> go{false};
  std::vector<std::string> got_a, got_b;
  auto reader = [&go](int fd, int junk, size_t want, std::vector<std::string>& got) {
    while (!go.load()) std::this_thread::yield();
    Bytes d(8192);
    while (got.size() < want) {
      const ssize_t n = ::recv(fd, d.data(), d.size(), 0);
      if (n < 0 && errno == EAGAIN) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_GT(n, 0);
      if (junk > 0) {
        --junk;
        continue;
      }
      got.emplace_back(d.begin(), d.begin() + n);
    }
  };
  std::thread ra(reader, a.read, junk_a, 300, std::ref(got_a));
  std::thread rb(reader, b.read, junk_b, 300, std::ref(got_b));
  std::thread late([&go] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    go.store(true);
  });
  EXPECT_EQ(off::hand_over(items, off::monotonic_now_ns() + 60'000'000'000), 0);
  late.join();
  ra.join();
  rb.join();
  EXPECT_EQ(items[0].sent, 300u);
  EXPECT_EQ(items[1].sent, 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(got_a[static_cast<size_t>(i)], "d" + std::to_string(i));
    EXPECT_EQ(got_b[static_cast<size_t>(i)], "d" + std::to_string(1000 + i));
  }
}

// Nobody will read: a reader that ended, a channel whose reader closed, or
// no time left. Each ends the hand-over, and what did not go is counted.
TEST(ChannelSend, AHandOverEndsWithItsReaderOrItsTime) {
  struct Case {
    const char* what;
    bool reader_ended;
    bool closed;
    int64_t budget_ns;
  };
  const Case cases[] = {
      {"the reader ended", true, false, 60'000'000'000},
      {"the channel's reader closed", false, true, 60'000'000'000},
      {"no time left", false, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Channel c;
    ASSERT_GT(c.fill(), 0);
    if (k.closed) {
      ::close(c.read);
      c.read = -1;
    }
    std::vector<off::Handover> items(1);
    items[0].fd = c.write;
    items[0].datagrams = {numbered(1), numbered(2)};
    const bool ended = k.reader_ended;
    items[0].reader_alive = [ended] { return !ended; };
    EXPECT_EQ(off::hand_over(items, off::monotonic_now_ns() + k.budget_ns), 2);
    EXPECT_EQ(items[0].sent, 0u);
  }
}

}  // namespace
