// Inbound WebSocket traffic of executor sockets beyond single datagrams:
// messages larger than one datagram travel in flagged pieces under the
// inbound window, and a client's close code reaches the executor.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "datagram_pair.hpp"
#include "py_support.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"

namespace {

using qv_wsgi::cli::ServeOptions;
using qv_wsgi::handler::WSGIHandler;
namespace dg = qv_wsgi::handler;

using Pair = qv_test::DatagramPair;

// Prepends the 0x01 byte that begins every control string passed to sse_peer_frame here.
std::string ctl(const std::string& rest) { return "\x01" + rest; }

// Encodes v as 8 little-endian bytes, lowest byte first; e.g. 32768 gives 00 80 followed by six
// zero bytes.
std::string ack(int64_t v) {
  std::string p(8, '\0');
  for (int i = 0; i < 8; ++i) p[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return p;
}

// Copies n bytes starting at `from`; the caller keeps from + n within v.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                              v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

class HandlerWsExecutor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv_test::start_python();
    qv_wsgi::app::prepend_to_path(qv_test::fixtures_dir());
  }
  // A realtime handler serving the hold_app fixture as its single application.
  std::unique_ptr<WSGIHandler> build() {
    ServeOptions o;
    o.host = "127.0.0.1";
    o.port = 8000;
    o.realtime = true;
    o.module = "hold_app";
    o.attr = "app";
    return WSGIHandler::build(o, false, false, true, qv_test::fixtures_dir(), -1);
  }
};

TEST_F(HandlerWsExecutor, LargeMessageTravelsInPiecesUnderTheWindow) {
  auto h = build();
  Pair lane;
  h->set_lane_notify(0, lane.a);
  // After this control frame, messages for slot 3 are written to lane 0's socket, as the reads
  // below show.
  h->sse_peer_frame(ctl("B/3/0"), 7, "");
  std::vector<uint8_t> big(100000);
  // A varying byte pattern, so any piece sent from the wrong offset would differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);

  // Pieces of 32758 bytes cost 32768: two fill the window, the rest park
  // and the socket pauses.
  EXPECT_FALSE(h->ws_message_take(3, 2, big));
  // The first piece is flagged 0x82, middle pieces 0x80 and the last 0x00. Offsets step by 32758:
  // 0, 32758, 65516 and 98274, and 98274 + 1726 = 100000.
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(3, 0x82, slice(big, 0, 32758)));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(3, 0x80, slice(big, 32758, 32758)));
  EXPECT_TRUE(lane.read_one().empty());
  EXPECT_EQ(h->ws_in_charged[3], 65536);
  EXPECT_EQ(h->parked_slots, 1);
  // A later message waits behind the parked pieces.
  EXPECT_FALSE(h->ws_message_take(3, 1, {'n'}));

  // Acks are cumulative against ws_in_charged. With 32768 acknowledged, the window has room for
  // exactly one more 32768-cost piece, so the fourth piece stays parked.
  h->sse_peer_frame(ctl("r/3/0"), 7, ack(32768));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(3, 0x80, slice(big, 65516, 32758)));
  EXPECT_TRUE(lane.read_one().empty());
  EXPECT_TRUE(h->take_ws_resumes().empty());
  // With 65536 acknowledged, 32768 remains in flight, so the 1736-cost last piece and the 11-cost
  // "n" both fit. Each datagram costs its payload plus 10 bytes.
  h->sse_peer_frame(ctl("r/3/0"), 7, ack(65536));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(3, 0x00, slice(big, 98274, 1726)));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(3, 1, std::vector<uint8_t>{'n'}));
  EXPECT_EQ(h->take_ws_resumes(), std::vector<int64_t>{3});
  EXPECT_EQ(h->ws_in_charged[3], 32768 * 3 + 1736 + 11);
}

TEST_F(HandlerWsExecutor, OnlyMessagesOverOneDatagramAreSplit) {
  auto h = build();
  Pair lane;
  h->set_lane_notify(0, lane.a);
  h->sse_peer_frame(ctl("B/4/0"), 9, "");
  // A 65536-byte payload costs exactly the whole window and goes out unsplit.
  const std::vector<uint8_t> one(65536, 'a');  // a 65546-byte datagram: the largest
  EXPECT_TRUE(h->ws_message_take(4, 1, one));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(4, 1, one));
  h->sse_peer_frame(ctl("r/4/0"), 9, ack(65536));
  const std::vector<uint8_t> two(65537, 'b');
  EXPECT_FALSE(h->ws_message_take(4, 1, two));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(4, 0x81, slice(two, 0, 32758)));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(4, 0x80, slice(two, 32758, 32758)));
  EXPECT_TRUE(lane.read_one().empty()) << "window full: the last piece parks";
  // One piece's worth of room opens, and the last piece carries 65537 - 65516 = 21 bytes.
  h->sse_peer_frame(ctl("r/4/0"), 9, ack(65536 + 32768));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(4, 0x00, slice(two, 65516, 21)));
}

TEST_F(HandlerWsExecutor, ClientCloseCodeGoesToTheExecutorEvenWithAFullWindow) {
  auto h = build();
  Pair lane;
  h->set_lane_notify(0, lane.a);
  h->sse_peer_frame(ctl("B/5/0"), 11, "");
  // 65526 bytes plus 10 fills the window exactly, so the following "p" parks.
  EXPECT_TRUE(h->ws_message_take(5, 2, std::vector<uint8_t>(65526, 'x')));
  (void)lane.read_one();
  EXPECT_FALSE(h->ws_message_take(5, 1, {'p'}));
  // The close code 4001 goes out at once as opcode 8 with the code big-endian (0x0FA1), despite
  // the full window; the parked "p" is not sent with it.
  h->ws_peer_closed(5, 4001);
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(5, 8, std::vector<uint8_t>{0x0F, 0xA1}));
  EXPECT_TRUE(lane.read_one().empty());

  // A slot that holds no executor WebSocket tells nobody.
  h->ws_peer_closed(6, 1000);
  EXPECT_TRUE(lane.read_one().empty());
}

}  // namespace
