// Bus frames: the wire layout, and the drain over a real datagram pair.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vintra_http/broadcast.hpp"

namespace {

using vintra_http::broadcast::BroadcastBus;
using vintra_http::broadcast::BusFrame;
using vintra_http::broadcast::decode_bus_frame;
using vintra_http::broadcast::drain_bus_channel;
using vintra_http::broadcast::encode_bus_frame;

// Wraps a Unix datagram socketpair; send asserts the whole datagram went out in one call, and
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
struct Pair {
  int rd = -1, wr = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    rd = fds[0];
    wr = fds[1];
  }
  ~Pair() {
    ::close(rd);
    ::close(wr);
  }
  void send(const std::vector<uint8_t>& d) const {
    ASSERT_EQ(::send(wr, d.data(), d.size(), MSG_NOSIGNAL), static_cast<ssize_t>(d.size()));
  }
};

TEST(BusFrame, EncodesTheLayoutByteForByte) {
  // Layout: an 8-byte little-endian event id, a 2-byte little-endian channel length, the channel
  // bytes, then the payload. Here id 1, length 1, channel 0x63 and payload 0x78 give 12 bytes.
  EXPECT_EQ(encode_bus_frame("\x63", 1, "\x78"),
            (std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x63, 0x78}));
  auto neg = encode_bus_frame("", -1, "");
  // -1 encodes as eight 0xFF bytes in two's complement, followed by a zero channel length and
  // nothing else.
  EXPECT_EQ(neg, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
  // Channel length little-endian: 0x0102 bytes.
  std::string chan(0x0102, 'c');
  auto f = encode_bus_frame(chan, 0x1122334455667788, "pp");
  ASSERT_EQ(f.size(), 10u + 0x0102 + 2);
  // With id 0x1122334455667788 the low byte 0x88 comes first and 0x11 last; the length 0x0102 is
  // written as 0x02 then 0x01.
  EXPECT_EQ(f[0], 0x88);
  EXPECT_EQ(f[7], 0x11);
  EXPECT_EQ(f[8], 0x02);
  EXPECT_EQ(f[9], 0x01);
  // Capacity equal to size shows the buffer is reserved at its exact size before writing.
  EXPECT_EQ(f.capacity(), f.size());
}

TEST(BusFrame, DecodeChecksEveryLengthAgainstTheBytes) {
  struct Case {
    std::vector<uint8_t> data;
    bool ok;
    std::string channel;
    int64_t id;
    std::string payload;
  };
  // Failing cases: no bytes; 9 bytes, one short of the 10-byte header; a length of 5 with only 4
  // bytes after the header; a length of 0xFFFF with nothing after it.
  std::vector<Case> cases = {
      {encode_bus_frame("news", -1, "data: x\n\n"), true, "news", -1, "data: x\n\n"},
      {encode_bus_frame("", 7, "p"), true, "", 7, "p"},             // L = 0 is delivered
      {encode_bus_frame("chan", 3, ""), true, "chan", 3, ""},       // 10 + L == n
      {encode_bus_frame("\x01S/4", 9, "z"), true, "\x01S/4", 9, "z"},  // control URL decodes alike
      {{}, false, "", 0, ""},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, false, "", 0, ""},  // 9 bytes: short
      {{0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 'a', 'b', 'c', 'd'}, false, "", 0, ""},  // L past the end
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, false, "", 0, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    BusFrame f;
    // A failed decode must leave the output frame as it was, which this sentinel channel shows.
    f.channel = "untouched";
    ASSERT_EQ(decode_bus_frame(c.data.data(), c.data.size(), f), c.ok) << i;
    if (!c.ok) {
      EXPECT_EQ(f.channel, "untouched") << i;
      continue;
    }
    EXPECT_EQ(f.channel, c.channel) << i;
    EXPECT_EQ(f.event_id, c.id) << i;
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), c.payload) << i;
  }
}

TEST(BusFrame, DrainSkipsMalformedAndKeepsOrder) {
  Pair p;
  p.send(encode_bus_frame("a", 1, "one"));
  p.send({1, 2, 3});                                      // short
  p.send({0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 'x'});           // L past the end
  p.send(encode_bus_frame("b", 2, "two"));
  p.send(encode_bus_frame("c", -1, std::string(65526, 'z')));  // the largest frame
  // The drain reads every queued datagram and drops the two malformed ones. So three frames come
  // back in send order, including one of 10 + 1 + 65526 bytes, and a second drain on the now empty
  // socket returns nothing.
  auto frames = drain_bus_channel(p.rd);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].channel, "a");
  EXPECT_EQ(frames[1].channel, "b");
  EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), "two");
  EXPECT_EQ(frames[2].event_id, -1);
  EXPECT_EQ(frames[2].payload.size(), 65526u);
  EXPECT_TRUE(drain_bus_channel(p.rd).empty());
}

TEST(BusFrame, EmptyDatagramEndsTheDrain) {
  Pair p;
  p.send(encode_bus_frame("a", 1, "x"));
  // A zero-length datagram ends a drain even with a frame queued behind it, so "b" comes only from
  // the next call.
  ASSERT_EQ(::send(p.wr, "", 0, MSG_NOSIGNAL), 0);
  p.send(encode_bus_frame("b", 2, "y"));
  auto first = drain_bus_channel(p.rd);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].channel, "a");
  auto second = drain_bus_channel(p.rd);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].channel, "b");
}

TEST(BusFrame, ReceiveErrorReturnsWhatWasGathered) {
  // An invalid descriptor gives an empty result rather than an error.
  EXPECT_TRUE(drain_bus_channel(-1).empty());
  Pair p;
  for (int i = 0; i < 3; ++i) p.send(encode_bus_frame("k", i, "v"));
  ::close(p.wr);
  // Without a new socket, the destructor would close this number a second time, and by then the
  // number may belong to an unrelated descriptor.
  p.wr = ::socket(AF_UNIX, SOCK_DGRAM, 0);  // keep the destructor's close harmless
  // The three frames queued before the peer closed are still returned.
  auto frames = drain_bus_channel(p.rd);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].event_id, 2);
}

TEST(BroadcastBus, LanesAreNonBlockingWithTheirBuffers) {
  // create(0) still yields one lane.
  BroadcastBus bus = BroadcastBus::create(0);
  ASSERT_EQ(bus.read_ends.size(), 1u);
  bus = BroadcastBus::create(3);
  ASSERT_EQ(bus.read_ends.size(), 3u);
  ASSERT_EQ(bus.write_ends.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    int snd = 0, rcv = 0;
    socklen_t l = sizeof(int);
    ASSERT_EQ(::getsockopt(bus.write_ends[i], SOL_SOCKET, SO_SNDBUF, &snd, &l), 0);
    l = sizeof(int);
    ASSERT_EQ(::getsockopt(bus.read_ends[i], SOL_SOCKET, SO_RCVBUF, &rcv, &l), 0);
    // Linux reports twice the asked size.
    EXPECT_GE(snd, 262144);
    EXPECT_GE(rcv, 262144);
    // A frame written to lane i arrives on lane i's read end only.
    auto f = encode_bus_frame("lane", static_cast<int64_t>(i), "");
    // Each lane is its own socket pair, so draining lane i's read end finds only the frame sent on
    // lane i.
    ASSERT_EQ(::send(bus.write_ends[i], f.data(), f.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(f.size()));
    auto got = drain_bus_channel(bus.read_ends[i]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event_id, static_cast<int64_t>(i));
    // Non-blocking: an empty read end answers at once.
    EXPECT_TRUE(drain_bus_channel(bus.read_ends[i]).empty());
  }
  // write_fds_text joins the write-end descriptor numbers with commas, in lane order.
  std::string text = bus.write_fds_text();
  EXPECT_EQ(text, std::to_string(bus.write_ends[0]) + "," + std::to_string(bus.write_ends[1]) +
                      "," + std::to_string(bus.write_ends[2]));
  for (int fd : bus.read_ends) ::close(fd);
  for (int fd : bus.write_ends) ::close(fd);
}

}  // namespace
