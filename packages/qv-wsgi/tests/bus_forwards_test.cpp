// The loop's queue of publications for its executor lanes: nothing is lost
// while a lane's channel is full, order holds, and past the bound every loss
// is counted and told.
#include "qv_wsgi/handler/bus_forwards.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stdout_capture.hpp"

namespace {

using qv_wsgi::handler::BusForwards;

struct Channel {
  int read = -1;
  int write = -1;
  Channel() {
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, p) == 0) {
      read = p[0];
      write = p[1];
    }
  }
  ~Channel() {
    ::close(read);
    ::close(write);
  }
  // Every datagram waiting, as the numbers the test put in their first bytes.
  std::vector<int> take() const {
    std::vector<int> got;
    std::vector<uint8_t> buf(70000);
    ssize_t n;
    while ((n = ::recv(read, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
      got.push_back(std::stoi(std::string(buf.begin(), buf.begin() + std::min<ssize_t>(n, 8))));
    return got;
  }
};

std::vector<uint8_t> datagram(int i, size_t size) {
  std::string head = std::to_string(i);
  head.resize(8, ' ');
  std::vector<uint8_t> d(head.begin(), head.end());
  d.resize(size, 'x');
  return d;
}

// Reads and reports room until nothing waits; everything read, in order.
std::vector<int> drain(BusForwards& f, const Channel& c) {
  std::vector<int> got;
  for (int round = 0; round < 100000; ++round) {
    for (int n : c.take()) got.push_back(n);
    if (f.waiting_bytes(c.write) == 0) break;
    f.room(c.write);
  }
  for (int n : c.take()) got.push_back(n);
  return got;
}

TEST(BusForwards, AFullChannelLosesNothingAndKeepsTheOrder) {
  Channel c;
  BusForwards f;
  std::vector<int> want;
  for (int i = 0; i < 2000; ++i) {
    f.send(c.write, 0, datagram(i, 1024));
    want.push_back(i);
  }
  EXPECT_GT(f.waiting_bytes(c.write), 0u);
  // Named once, however many wait.
  EXPECT_EQ(f.take_waiting(), std::vector<int64_t>{c.write});
  EXPECT_TRUE(f.take_waiting().empty());
  // A frame published while others wait goes behind them, not ahead.
  f.send(c.write, 0, datagram(2000, 16));
  want.push_back(2000);
  EXPECT_EQ(drain(f, c), want);
  EXPECT_EQ(f.dropped(), 0);
  EXPECT_EQ(f.waiting_bytes(c.write), 0u);
}

TEST(BusForwards, PastTheBoundLossesAreCountedAndToldOncePerEpisode) {
  Channel c;
  BusForwards f;
  qv_test::StdoutCapture out;
  const size_t size = 60000;
  const int fits = static_cast<int>(BusForwards::kChannelCap / size);
  int sent = 0;
  // Fill the channel, then the queue to its bound, then three more.
  while (f.waiting_bytes(c.write) == 0) f.send(c.write, 3, datagram(sent++, size));
  const int queued_first = sent - 1;
  for (int i = 0; i < fits - 1; ++i) f.send(c.write, 3, datagram(sent++, size));
  EXPECT_EQ(f.dropped(), 0);
  for (int i = 0; i < 3; ++i) f.send(c.write, 3, datagram(sent++, size));
  EXPECT_EQ(f.dropped(), 3);
  const std::vector<int> got = drain(f, c);
  ASSERT_EQ(static_cast<int>(got.size()), sent - 3);
  EXPECT_EQ(got.back(), queued_first + fits - 1);
  // A second episode is told again.
  while (f.waiting_bytes(c.write) < BusForwards::kChannelCap - size) f.send(c.write, 3, datagram(sent++, size));
  f.send(c.write, 3, datagram(sent++, size));
  f.send(c.write, 3, datagram(sent++, size));
  EXPECT_EQ(f.dropped(), 5);
  const std::string text = out.finish();
  const std::string line = "qvserve: executor lane 3 has ";
  size_t lines = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("dropped and counted"), std::string::npos) << text;
}

TEST(BusForwards, ChannelsWaitApart) {
  Channel a;
  Channel b;
  BusForwards f;
  for (int i = 0; i < 1000; ++i) f.send(a.write, 0, datagram(i, 1024));
  f.send(b.write, 1, datagram(7, 16));
  // The full one holds nobody else back.
  EXPECT_EQ(b.take(), std::vector<int>{7});
  EXPECT_EQ(f.take_waiting(), std::vector<int64_t>{a.write});
  EXPECT_EQ(drain(f, a).size(), 1000u);
}

// A channel whose reader is gone takes nothing more: what is sent to it
// is counted, and what still waits when the forwards end is told.
TEST(BusForwards, ReadersGoneAndWhatIsLeftAtTheEndAreNotSilent) {
  qv_test::StdoutCapture out;
  Channel gone;
  Channel behind;
  size_t left = 0;
  {
    BusForwards f;
    ::close(gone.read);
    gone.read = -1;
    f.send(gone.write, 0, datagram(1, 16));
    EXPECT_EQ(f.dropped(), 1);
    for (int i = 0; i < 1000; ++i) f.send(behind.write, 2, datagram(i, 1024));
    ASSERT_GT(f.waiting_bytes(behind.write), 0u);
    const size_t sent = behind.take().size();
    ASSERT_LT(sent, 1000u);
    left = 1000 - sent;
    EXPECT_EQ(f.dropped(), 1);
  }
  const std::string text = out.finish();
  EXPECT_NE(text.find("qvserve: executor lane 2: " + std::to_string(left) +
                      " bus publications still waiting for it when its loop ended were not passed on\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("executor lane 0"), std::string::npos) << text;
}

}  // namespace
