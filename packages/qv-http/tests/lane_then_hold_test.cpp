// A slot an executor lane has served is then used by the loop itself for a
// held event stream, as when a WSGI mount whose views run on the loop sits
// beside an ASGI mount. The hold is the loop's own: framed as its head
// says, flushed during a burst, and acknowledged to no worker. The loop is
// driven by hand on the test's thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "channel_harness.hpp"
#include "driven_loop.hpp"

namespace {

namespace el = vintra_http::event_loop;
namespace off = vintra_http::offload;
using channel_test::Bytes;
using channel_test::HTTPRequest;
using channel_test::HTTPResponse;
using loop_test::get;
using loop_test::take_now;
using vintra_http::offload::OffloadPool;

// The loop's hold as the request handler makes it: a first comment in the
// head's body, then every publication on its channel. A publication a held
// slot refuses for its cap goes once the loop has flushed that slot.
class HoldService : public channel_test::ChannelService {
 public:
  HTTPResponse func(const HTTPRequest& request) override {
    if (request.uri.path != "/w/events") return ChannelService::func(request);
    sse.subscribe(request.slot, "news", -1);
    HTTPResponse r = loop_test::text_response(200, "OK", ": open\n\n", "text/event-stream");
    r.streamed = true;
    return r;
  }

  void lend_held_flusher(vintra_http::service::HeldFlusher* f) override { flusher = f; }

  void sse_peer_frame(std::string_view channel, int64_t id, std::string_view payload) override {
    if (!channel.empty() && channel[0] == '\x01') {
      ChannelService::sse_peer_frame(channel, id, payload);
      return;
    }
    frames_seen += 1;
    std::vector<int64_t> over_cap;
    sse.notify_frame(channel, id, payload, over_cap);
    for (int64_t slot : over_cap) {
      const int64_t unsent = flusher != nullptr ? flusher->flush_held(slot) : -1;
      if (unsent < 0 || !sse.queue_frame(slot, id, payload, static_cast<size_t>(unsent))) refused += 1;
    }
  }

  vintra_http::service::HeldFlusher* flusher = nullptr;
  int64_t frames_seen = 0;
  int64_t refused = 0;
};

using Loop = loop_test::DrivenLoop<HoldService>;

// Two mounts, views on the loop: the WSGI mount's lane has no thread (its
// submit end is gone, so the loop runs its requests), the ASGI mount's lane
// is an executor's.
std::unique_ptr<OffloadPool> mounts_pool(bool executor_first) {
  auto pool = std::make_unique<OffloadPool>(16);
  pool->add_lane(executor_first ? "/a" : "/w");
  pool->add_lane(executor_first ? "/w" : "/a");
  pool->enable_stream_channel();
  pool->enable_base_stream_ack();
  pool->streaming = true;
  const int64_t executor = executor_first ? 0 : 1;
  pool->enable_stream_ack(executor);
  int64_t& wsgi_submit = executor_first ? pool->lane_submit_write[0] : pool->submit_write;
  ::close(static_cast<int>(wsgi_submit));
  wsgi_submit = -1;
  return pool;
}

// Plays the executor for one request: takes the batch the loop sent on
// the lane, answers each slot in it. The slots answered.
std::vector<int64_t> serve_on_executor(Loop& loop, OffloadPool& pool, int64_t lane) {
  Bytes d(65546);
  for (int i = 0; i < 2000; ++i) {
    loop.pump(1, 1);
    const ssize_t n = ::recv(static_cast<int>(pool.submit_read_fd(lane)), d.data(), d.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    const off::SubmitDatagram job = off::decode_submit(d.data(), static_cast<size_t>(n));
    for (int64_t slot : job.slots) {
      pool.requests[static_cast<size_t>(slot)].reset();
      pool.put_response(slot, loop_test::text_response(200, "OK", "from the lane"), false);
    }
    if (!job.slots.empty()) (void)pool.complete_many(job.slots);
    return job.slots;
  }
  return {};
}

struct Case {
  const char* name;
  bool executor_first;  // the ASGI mount is listed first: its lane is lane 0
  enum { kFresh, kSameConnection, kEarlierConnection } before;
  bool loop_answer_between;  // a request the loop answers comes before the hold
};

// The bus lane the loop reads, closed at the end of a case however it ends.
struct Bus {
  vintra_http::broadcast::BroadcastBus lanes = vintra_http::broadcast::BroadcastBus::create(1);
  ~Bus() {
    for (int fd : lanes.read_ends) ::close(fd);
    for (int fd : lanes.write_ends) ::close(fd);
  }
};

// One case whole: a failed precondition ends only its own case.
void run_case(const Case& c) {
  const Bus bus;
  auto pool = mounts_pool(c.executor_first);
  const int64_t executor = c.executor_first ? 0 : 1;
  {
    Loop loop(loop_test::quiet_config(), pool.get(), true, bus.lanes.read_ends[0]);
    // A receive buffer that takes the whole burst: the loop's sends are
    // never what holds it back.
    constexpr int kRcvbuf = 1 << 20;
    std::optional<Loop::Opened> conn;
    if (c.before != Case::kFresh) {
      Loop::Opened first = loop.open(kRcvbuf);
      ASSERT_TRUE(first.client.send(get("/a/x")));
      ASSERT_EQ(serve_on_executor(loop, *pool, executor), std::vector<int64_t>{first.slot});
      const std::string answer = loop_test::read_until(loop, first.client.fd(), "from the lane");
      ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      ASSERT_EQ(pool->slot_lane[static_cast<size_t>(first.slot)], executor);
      if (c.before == Case::kEarlierConnection) {
        const int64_t used = first.slot;
        first.client.close();
        for (int i = 0; i < 200 && loop.st->slot_fd[used] != -1; ++i) loop.pump(1);
        ASSERT_EQ(loop.st->slot_fd[used], -1);
        conn.emplace(loop.open(kRcvbuf));
        ASSERT_EQ(conn->slot, used) << "the freed slot is taken again";
      } else {
        conn.emplace(std::move(first));
      }
    } else {
      conn.emplace(loop.open(kRcvbuf));
    }
    const int fd = conn->client.fd();
    const int64_t slot = conn->slot;
    if (c.loop_answer_between) {
      ASSERT_TRUE(conn->client.send(get("/w/plain")));
      const std::string plain = loop_test::read_until(loop, fd, "loop:/w/plain");
      ASSERT_NE(plain.find("loop:/w/plain"), std::string::npos) << plain;
    }

    ASSERT_TRUE(conn->client.send(get("/w/events")));
    const std::string head = loop_test::read_until(loop, fd, "\r\n\r\n: open\n\n");
    ASSERT_NE(head.find("\r\n\r\n: open\n\n"), std::string::npos) << head;
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << "the body is not chunked:\n" << head;
    EXPECT_NE(head.find("connection: keep-alive\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), ": open\n\n");
    ASSERT_EQ(loop.st->provision_pool[slot].state, el::SSE_HELD);

    // One burst, read by the loop at once: more than a held slot queues
    // (65536 bytes), so it passes only when the slot is flushed between
    // frames.
    constexpr int kFrames = 24;
    std::string expected;
    for (int i = 0; i < kFrames; ++i) {
      const std::string event = "data: " + std::string(4000, static_cast<char>('a' + i)) + "\n\n";
      expected += event;
      const Bytes f = vintra_http::broadcast::encode_bus_frame("news", i + 1, event);
      ASSERT_EQ(::send(bus.lanes.write_ends[0], f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    }
    for (int i = 0; i < 200 && loop.service.frames_seen < kFrames; ++i) loop.pump(1, 1);
    ASSERT_EQ(loop.service.frames_seen, kFrames);
    ASSERT_EQ(loop.service.refused, 0) << "the hold refused part of a burst its reader keeps up with";
    const std::string got = loop_test::read_bytes(loop, fd, expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the events arrive as they were published, unframed";
    loop.pump(2);
    EXPECT_EQ(take_now(fd), "") << "nothing follows the events";
    EXPECT_EQ(loop.st->slot_fd[slot], conn->fd) << "the hold stays open";
    // No worker streams this slot: none hears of its bytes.
    EXPECT_EQ(take_now(static_cast<int>(pool->lane_ack_read[static_cast<size_t>(executor)])), "");
    EXPECT_EQ(take_now(static_cast<int>(pool->ack_read)), "");
  }
}

TEST(LaneThenHold, TheLoopsHoldIsFramedAndFlushedAsItsOwn) {
  const Case cases[] = {
      {"a lane's answer earlier on the same connection", false, Case::kSameConnection, false},
      {"a lane's answer, then one of the loop's, on the same connection", false, Case::kSameConnection, true},
      {"a lane's answer on the slot's previous connection", false, Case::kEarlierConnection, false},
      {"a fresh slot, the executor's lane listed first", true, Case::kFresh, false},
      {"executor's lane first, a lane's answer on the same connection", true, Case::kSameConnection, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c);
  }
}

}  // namespace
