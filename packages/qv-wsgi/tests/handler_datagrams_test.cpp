// The tagged datagrams, stream acks, hold registrations and stream frames
// the handler and the worker threads exchange with a loop, over real AF_UNIX
// datagram pairs.
#include "qv_wsgi/handler/handler_datagrams.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datagram_pair.hpp"
#include "py_support.hpp"
#include "vintra_http/broadcast.hpp"

namespace {

using namespace qv_wsgi::handler;

// Views the string's own bytes without a copy, so the string must outlive the span.
std::span<const uint8_t> span_of(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Copies a decoded payload view into a string so EXPECT_EQ can compare and print it.
std::string text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

using Pair = qv_test::DatagramPair;

// In each layout a kind byte comes first and shares 2 between the executor and pool messages. The
// slot or event id follows as eight little-endian bytes: 258 gives 2,1,0,…, and -1 gives eight
// 255s. An opcode byte follows the slot in both messages. The pool message and the bus frame then
// add a two-byte little-endian channel length ahead of the channel. An ack is two four-byte
// little-endian numbers, slot then bytes.
TEST(HandlerDatagrams, LayoutsByteForByte) {
  EXPECT_EQ(encode_disconnect_tag(258), (std::vector<uint8_t>{1, 2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_disconnect_tag(-1), (std::vector<uint8_t>{1, 255, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(encode_ws_message_exec(3, 2, span_of("xy")), (std::vector<uint8_t>{2, 3, 0, 0, 0, 0, 0, 0, 0, 2, 'x', 'y'}));
  EXPECT_EQ(encode_ws_message_pool(3, 1, "ab", span_of("z")),
            (std::vector<uint8_t>{2, 3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 'a', 'b', 'z'}));
  EXPECT_EQ(encode_bus_frame_tag(-1, "c", "p"),
            (std::vector<uint8_t>{3, 255, 255, 255, 255, 255, 255, 255, 255, 1, 0, 'c', 'p'}));
  EXPECT_EQ(encode_stream_ack(5, -1), (std::vector<uint8_t>{5, 0, 0, 0, 255, 255, 255, 255}));
  EXPECT_EQ(encode_stream_ack(1, 0x01020304), (std::vector<uint8_t>{1, 0, 0, 0, 4, 3, 2, 1}));
}

// A 300-character channel needs both bytes of its length, and a payload holding a zero and a 0xFF
// byte must come back whole through each decoder.
TEST(HandlerDatagrams, DecodersRoundTripAndRefuseMalformed) {
  const std::string channel(300, 'c');
  const std::string payload = std::string("\0\xFFpay", 5);
  auto pool = encode_ws_message_pool(1023, 2, channel, span_of(payload));
  auto m = decode_ws_message_pool(pool);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->slot, 1023);
  EXPECT_EQ(m->opcode, 2);
  EXPECT_EQ(m->channel, channel);
  EXPECT_EQ(text(m->payload), payload);

  auto exec = encode_ws_message_exec(-7, 1, span_of(payload));
  auto e = decode_ws_message_exec(exec);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->slot, -7);
  EXPECT_EQ(text(e->payload), payload);

  auto bus = encode_bus_frame_tag(1234567890123, "news", "data: x\n\n");
  auto f = decode_bus_frame_tag(bus);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->event_id, 1234567890123);
  EXPECT_EQ(f->channel, "news");
  EXPECT_EQ(text(f->payload), "data: x\n\n");

  EXPECT_EQ(decode_disconnect_tag(encode_disconnect_tag(9)), 9);

  // A channel length past the end, short datagrams and other tags are refused.
  pool[10] = 0xFF;
  // Byte 10 is the low byte of the pool message's channel length, so the length now claims more
  // bytes than follow.
  EXPECT_FALSE(decode_ws_message_pool(pool));
  // Byte 9 is the bus frame's low length byte, right after the eight-byte event id.
  bus[9] = 0xFF;
  EXPECT_FALSE(decode_bus_frame_tag(bus));
  const std::vector<uint8_t> short_one{2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  // A pool message needs twelve bytes before its channel: kind, slot, opcode and two length bytes.
  // These eleven are short.
  EXPECT_FALSE(decode_ws_message_pool(short_one));
  EXPECT_TRUE(decode_ws_message_exec(short_one)) << "11 bytes are an executor message of one byte";
  // Nine bytes end before the opcode.
  EXPECT_FALSE(decode_ws_message_exec(std::span<const uint8_t>(short_one).first(9)));
  // The kind byte is checked: a disconnect tag is not a message.
  EXPECT_FALSE(decode_ws_message_exec(encode_disconnect_tag(1)));
  // Eight bytes are one short of kind plus slot, and a message's kind byte is not a disconnect.
  EXPECT_FALSE(decode_disconnect_tag(std::vector<uint8_t>(8, 1)));
  EXPECT_FALSE(decode_disconnect_tag(encode_ws_message_exec(1, 1, {})));
}

// _read_ack returns the slot and byte count it was given when no valid ack is read. Its status is
// 0 for an empty poll and -1 for a failed read or a datagram that is not eight bytes. Status 1
// replaces both numbers with the ack's own.
TEST(HandlerDatagrams, ReadAck) {
  Pair p;
  AckRead none = _read_ack(p.b, MSG_DONTWAIT, 4, 77);
  EXPECT_EQ(none.status, 0) << "a poll that finds nothing";
  EXPECT_EQ(none.slot, 4);
  EXPECT_EQ(none.bytes, 77);

  auto ack = encode_stream_ack(12, 16384);
  ASSERT_EQ(::send(p.a, ack.data(), ack.size(), 0), 8);
  AckRead got = _read_ack(p.b, 0, -1, -1);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.slot, 12);
  EXPECT_EQ(got.bytes, 16384);

  auto closed = encode_stream_ack(12, -1);
  ASSERT_EQ(::send(p.a, closed.data(), closed.size(), 0), 8);
  // -1 in the byte field is the slot-closed ack, passed through as read.
  EXPECT_EQ(_read_ack(p.b, MSG_DONTWAIT, 0, 0).bytes, -1);

  const uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(::send(p.a, four, 4, 0), 4);
  AckRead bad = _read_ack(p.b, MSG_DONTWAIT, 3, 9);
  EXPECT_EQ(bad.status, -1);
  EXPECT_EQ(bad.slot, 3);
  EXPECT_EQ(bad.bytes, 9);

  EXPECT_EQ(_read_ack(-1, 0, 0, 0).status, -1) << "a waiting read that fails";
}

// A hold registration goes out as a bus frame. Its channel is a 0x01 byte, the letter, a slash and
// the id, plus "/n" when the last argument is not -1. The event id and text become the frame's
// event id and payload.
TEST(HandlerDatagrams, HoldFrames) {
  Pair p;
  ASSERT_TRUE(_send_hold_frame(p.a, 42, 1000, "news", 'H', 3));
  auto bytes = p.read_one();
  vintra_http::broadcast::BusFrame f;
  ASSERT_TRUE(vintra_http::broadcast::decode_bus_frame(bytes.data(), bytes.size(), f));
  EXPECT_EQ(f.channel, std::string("\x01H/42/3"));
  EXPECT_EQ(f.event_id, 1000);
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "news");

  ASSERT_TRUE(_send_hold_frame(p.a, 7, 0, "c", 'h', -1));
  bytes = p.read_one();
  ASSERT_TRUE(vintra_http::broadcast::decode_bus_frame(bytes.data(), bytes.size(), f));
  EXPECT_EQ(f.channel, std::string("\x01h/7"));

  // A full channel nobody reads: the registration gives up after the
  // publishers' hold time.
  ASSERT_GT(p.fill(4096), 0);
  // The channel is full and nobody reads it, so the registration returns false once it gives up.
  // send_datagram on fd -1 returns false as well.
  EXPECT_FALSE(_send_hold_frame(p.a, 1, 0, "news", 'h', -1));
  EXPECT_FALSE(send_datagram(-1, encode_disconnect_tag(1), 3));
}

// Whether thread `tid` of this process is in the kernel, waiting in poll.
bool waits_in_poll(pid_t tid) {
  // The first field of this file is the number of the system call the thread is in.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  f >> nr;
  return nr == SYS_poll || nr == SYS_ppoll;
}

// The loop thread reads only once the writer is seen inside poll, that is, after it has found the
// channel full. The returned flag ends that wait if the send finishes without polling.
TEST(HandlerDatagrams, AHoldFrameWaitsForItsLaneToDrain) {
  // A burst fills the worker's lane just as a client's hold is registered:
  // the registration waits for the loop to read, instead of a 503.
  Pair p;
  const int filled = p.fill(4096);
  ASSERT_GT(filled, 0);
  // The id of this thread, the one that calls _send_hold_frame below.
  const pid_t writer = static_cast<pid_t>(::gettid());
  std::vector<std::vector<uint8_t>> read;
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    while (!waits_in_poll(writer) && !returned.load()) std::this_thread::yield();
    // Drains the burst first; the registration can only be queued behind it.
    for (auto d = p.read_one(); !d.empty(); d = p.read_one()) read.push_back(std::move(d));
    // What the registration sends once the lane has room.
    for (int i = 0; i < 100000 && read.size() <= static_cast<size_t>(filled); ++i) {
      for (auto d = p.read_one(); !d.empty(); d = p.read_one()) read.push_back(std::move(d));
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(_send_hold_frame(p.a, 9, 4, "news", 'h', -1));
  returned = true;
  loop.join();
  // The burst plus the registration, with the registration last because it waited behind the
  // burst.
  ASSERT_EQ(read.size(), static_cast<size_t>(filled) + 1);
  vintra_http::broadcast::BusFrame f;
  ASSERT_TRUE(vintra_http::broadcast::decode_bus_frame(read.back().data(), read.back().size(), f));
  EXPECT_EQ(f.channel, std::string("\x01h/9"));
  EXPECT_EQ(f.event_id, 4);
}

class PlaceStreamFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv_test::start_python(); }
};

// _place_stream_frame returns 1 when the frame fits at once. On a full channel it reads acks from
// the ack socket, adds those for its own slot to *credit, and returns 0 on that slot's -1 ack.
TEST_F(PlaceStreamFrame, PlacedAtOnceOrEndedByTheSlotClosedAck) {
  // The channel gets 65536-byte send and receive buffers; the ack pair keeps the defaults.
  Pair channel(65536), acks;
  const std::string frame(1000, 'f');
  int64_t credit = 0;
  EXPECT_EQ(_place_stream_frame(channel.a, span_of(frame), acks.b, 9, &credit), 1);
  EXPECT_EQ(text(channel.read_one()), frame);

  // Full channel: acks read during the wait count, another slot's do not,
  // and the slot-closed ack ends the wait.
  ASSERT_GT(channel.fill(8192), 0);
  for (const auto& ack : {encode_stream_ack(9, 300), encode_stream_ack(4, 500), encode_stream_ack(9, -1)})
    ASSERT_EQ(::send(acks.a, ack.data(), ack.size(), 0), 8);
  EXPECT_EQ(_place_stream_frame(channel.a, span_of(frame), acks.b, 9, &credit), 0);
  // Only slot 9's 300 counts; slot 4's 500 is skipped, and the -1 ack ends the wait without
  // adding.
  EXPECT_EQ(credit, 300);
}

}  // namespace
