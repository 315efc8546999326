// Held SSE and WebSocket slots of a real loop, bus frames reaching them,
// heartbeats, and a worker thread answering and streaming over the pool's
// channels under the acknowledged window.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "channel_harness.hpp"

namespace {

using namespace channel_test;
using loop_test::get;

// Waits (bounded) until `pred` holds; the bound only keeps a fault from hanging.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string head_of(Client& c) {
  auto r = c.response(true);
  return r ? *r : std::string();
}

ServerConfig quiet_config() {
  ServerConfig cfg;
  cfg.heartbeat_ms = 0;
  cfg.access_log = false;
  return cfg;
}

TEST(HeldStreams, BusFrameReachesHeldSseAndWebSocketSlots) {
  ChannelServer server(quiet_config(), nullptr);
  Client sse(server.port());
  ASSERT_TRUE(sse.send(get("/events?ch=news")));
  std::string head = head_of(sse);
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(head.find("content-length"), std::string::npos);
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos);  // a loop-held stream is not framed
  Client ws(server.port());
  ASSERT_TRUE(ws.send(get("/ws?ch=news")));
  EXPECT_NE(head_of(ws).find("HTTP/1.1 101"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return server.service.sse.active_count() == 1 && server.service.ws.active_count() == 1; }));

  server.publish("other", 1, "data: not for you\n\n");
  server.publish("news", 7, "data: hello\n\n");
  EXPECT_EQ(sse.read_exact(13), "data: hello\n\n");
  std::string frame = ws.read_exact(2 + 13);
  EXPECT_EQ(frame, std::string("\x81\x0d", 2) + "data: hello\n\n");
  // An id not above the slot's last one is skipped; -1 always goes.
  server.publish("news", 7, "data: again\n\n");
  server.publish("news", -1, "data: any\n\n");
  EXPECT_EQ(sse.read_exact(11), "data: any\n\n");
  // A client byte on a held SSE slot closes it.
  ASSERT_TRUE(sse.send("x"));
  bool closed = false;
  sse.read_to_close(&closed);
  EXPECT_TRUE(closed);
  server.stop();
  EXPECT_EQ(server.error, "");
}

TEST(HeldStreams, SlotsTheServiceGivesUpOnAreClosedAtOnce) {
  ChannelServer server(quiet_config(), nullptr);
  Client sse(server.port()), ws(server.port()), plain(server.port());
  ASSERT_TRUE(sse.send(get("/events?ch=a")));
  ASSERT_NE(head_of(sse).find("200 OK"), std::string::npos);
  ASSERT_TRUE(ws.send(get("/ws?ch=b")));
  ASSERT_NE(head_of(ws).find("HTTP/1.1 101"), std::string::npos);
  ASSERT_TRUE(plain.send(get("/x")));
  ASSERT_TRUE(plain.response());
  const int64_t sse_slot = server.service.held_slot("a");
  const int64_t ws_slot = server.service.held_slot("b");
  ASSERT_GE(sse_slot, 0);
  ASSERT_GE(ws_slot, 0);
  // Slots not held, out of range or free are left alone.
  for (int64_t slot : {int64_t{-1}, int64_t{5000}, int64_t{1023}}) {
    server.publish(std::string("\x01X/") + std::to_string(slot), -1, "");
  }
  server.publish(std::string("\x01X/") + std::to_string(sse_slot), -1, "");
  bool closed = false;
  sse.read_to_close(&closed);
  EXPECT_TRUE(closed);
  server.publish(std::string("\x01X/") + std::to_string(ws_slot), -1, "");
  ws.read_to_close(&closed);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(eventually([&] { return server.service.taken().empty() && server.service.sse.active_count() == 0; }));
  ASSERT_TRUE(plain.send(get("/still")));
  auto r = plain.response();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("loop:/still"), std::string::npos);
  server.stop();
  EXPECT_EQ(server.error, "");
  std::lock_guard<std::mutex> lock(server.service.mu);
  EXPECT_EQ(server.service.disconnected.size(), 2u);
}

TEST(HeldStreams, HeartbeatsEveryPeriod) {
  ServerConfig cfg = quiet_config();
  cfg.heartbeat_ms = 20;
  ChannelServer server(cfg, nullptr);
  Client sse(server.port());
  ASSERT_TRUE(sse.send(get("/events?ch=x")));
  head_of(sse);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sse.read_exact(13), ": heartbeat\n\n");
  Client ws(server.port());
  ASSERT_TRUE(ws.send(get("/ws?ch=x")));
  head_of(ws);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ws.read_exact(4), std::string("\x89\x02hb", 4));
  // At shutdown the farewells go out.
  server.stop();
  std::string rest = sse.read_to_close();
  EXPECT_EQ(rest.substr(rest.size() - 9), ": close\n\n");
  std::string wrest = ws.read_to_close();
  EXPECT_EQ(wrest.substr(wrest.size() - 4), std::string("\x88\x02\x03\xe9", 4));
}

TEST(HeldStreams, WebSocketMessagesPingAndPauseResume) {
  ChannelServer server(quiet_config(), nullptr);
  Client ws(server.port());
  ASSERT_TRUE(ws.send(get("/ws?ch=t")));
  head_of(ws);
  ASSERT_TRUE(ws.send(client_frame(0x81, "one")));
  ASSERT_TRUE(ws.send(client_frame(0x89, "pi")));  // ping: a pong comes back
  EXPECT_EQ(ws.read_exact(4), std::string("\x8a\x02pi", 4));
  ASSERT_TRUE(eventually([&] { return server.service.taken().size() == 1; }));
  EXPECT_EQ(server.service.taken()[0], "0:1:one");

  // The service refuses: reading stops until it lists the slot again.
  server.service.refuse_from = 0;
  ASSERT_TRUE(ws.send(client_frame(0x81, "two")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(server.service.mu);
    return server.service.parked_messages.count(0) == 1;
  }));
  ASSERT_TRUE(ws.send(client_frame(0x81, "three")));
  // A bus frame proves the loop has gone round while "three" waited unread.
  server.publish("t", -1, "tick");
  EXPECT_EQ(ws.read_exact(6), std::string("\x81\x04tick", 6));
  EXPECT_EQ(server.service.taken().size(), 1u);
  server.service.allow_resume = true;
  server.publish("t", -1, "tock");
  EXPECT_EQ(ws.read_exact(6), std::string("\x81\x04tock", 6));
  ASSERT_TRUE(eventually([&] { return server.service.taken().size() == 3; }));
  auto got = server.service.taken();
  EXPECT_EQ(got[1], "0:1:two");
  EXPECT_EQ(got[2], "0:1:three");

  // The client's close is answered and the slot closed.
  ASSERT_TRUE(ws.send(client_frame(0x88, std::string("\x03\xe8", 2))));
  bool closed = false;
  std::string tail = ws.read_to_close(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(tail.substr(0, 2), std::string("\x88\x02", 2));
}

// Takes the first `n` datagrams out of a submit channel, and no more: what
// the loop submits once there is room stays for the worker.
void take_datagrams(int64_t fd, int n) {
  Bytes d(65546);
  for (int i = 0; i < n; ++i) ASSERT_GE(::recv(static_cast<int>(fd), d.data(), d.size(), 0), 0);
}

// A lane whose channel is full: the request waits, never runs on the loop,
// and reaches the worker once the channel has room again.
TEST(OffloadedLoop, AFullLaneMakesTheRequestWaitForItsWorker) {
  for (const bool executor : {true, false}) {
    SCOPED_TRACE(executor ? "executor lane" : "blocking lane");
    auto pool = executor ? executor_pool(64) : std::make_unique<OffloadPool>(64);
    ChannelServer server(quiet_config(), pool.get());
    {
      StreamWorker worker(*pool);
      Client c(server.port());
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(get("/plain")));
        auto r = c.response();
        ASSERT_TRUE(r);
        EXPECT_NE(r->find("\r\n\r\nworker:/plain"), std::string::npos);
      }
    }
    Bytes junk(4097, 1);
    int junk_sent = 0;
    while (::send(static_cast<int>(pool->submit_write), junk.data(), junk.size(), MSG_DONTWAIT) >= 0) ++junk_sent;
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/plain")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pollfd p{c.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // no answer from the loop meanwhile
    take_datagrams(pool->submit_read, junk_sent);
    StreamWorker worker(*pool);
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("\r\n\r\nworker:/plain"), std::string::npos);
  }
}

TEST(OffloadedLoop, StreamedBodyUnderTheAcknowledgedWindow) {
  auto pool = executor_pool(64);
  ChannelServer server(quiet_config(), pool.get());
  StreamWorker worker(*pool);
  // A small receive buffer and a client that reads late: the loop's sends go
  // partial, acks stop, and the worker waits; then everything flows again.
  Client c(server.port(), 4096);
  ASSERT_TRUE(c.send(get("/stream?n=300&size=30000&window=65000") + get("/plain")));
  // Let the kernel buffers fill so that the loop's sends go partial.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string head = head_of(c);
  EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_EQ(head.find("content-length"), std::string::npos);
  std::string body;
  ASSERT_TRUE(read_chunked(c, body));
  ASSERT_EQ(body.size(), 9000000u);
  for (size_t i = 0; i < 300; ++i)
    ASSERT_EQ(body.substr(i * 30000, 30000), std::string(30000, static_cast<char>('a' + i % 26))) << i;
  EXPECT_LE(worker.max_unacked.load(), 65000);
  EXPECT_EQ(worker.bad_acks.load(), 0);
  // The connection is kept alive and the pipelined request is served next.
  auto next = c.response();
  ASSERT_TRUE(next);
  EXPECT_NE(next->find("worker:/plain"), std::string::npos);
}

TEST(OffloadedLoop, HttpOneZeroStreamIsUnframedAndClosedAtItsEnd) {
  auto pool = executor_pool(64);
  ChannelServer server(quiet_config(), pool.get());
  StreamWorker worker(*pool);
  Client c(server.port());
  ASSERT_TRUE(c.send("GET /stream?n=3&size=5 HTTP/1.0\r\n\r\n"));
  bool closed = false;
  std::string all = c.read_to_close(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(all.find("transfer-encoding"), std::string::npos);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "aaaaabbbbbccccc");
}

TEST(OffloadedLoop, AbortEndsAChunkedStreamWithoutItsTerminator) {
  auto pool = executor_pool(64);
  ChannelServer server(quiet_config(), pool.get());
  StreamWorker worker(*pool);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/abort")));
  EXPECT_NE(head_of(c).find("transfer-encoding: chunked"), std::string::npos);
  bool closed = false;
  std::string rest = c.read_to_close(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest, "7\r\npartial\r\n");  // cut short: no "0\r\n\r\n"
}

TEST(OffloadedLoop, FinishedWebSocketLingersForTheClientsClose) {
  auto pool = executor_pool(64);
  ServerConfig cfg = quiet_config();
  cfg.idle_timeout = 60;
  ChannelServer server(cfg, pool.get());
  StreamWorker worker(*pool);
  {
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/wsx")));
    EXPECT_NE(head_of(c).find("HTTP/1.1 101"), std::string::npos);
    EXPECT_EQ(c.read_exact(13), std::string("\x81\x0b", 2) + "from worker");
    // The stream has ended; the loop waits for our close and sends none back.
    ASSERT_TRUE(c.send(client_frame(0x88, std::string("\x03\xe8", 2))));
    bool closed = false;
    EXPECT_EQ(c.read_to_close(&closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // Without a close from the client the linger ends the slot, and not
    // before its two seconds.
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/wsx")));
    head_of(c);
    EXPECT_EQ(c.read_exact(13).size(), 13u);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(c.read_to_close(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  }
}

TEST(OffloadedLoop, FinishedWebSocketWithoutIdleTimeoutClosesAtOnce) {
  auto pool = executor_pool(64);
  ServerConfig cfg = quiet_config();
  cfg.idle_timeout = 0;
  ChannelServer server(cfg, pool.get());
  StreamWorker worker(*pool);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/wsx")));
  head_of(c);
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), std::string("\x81\x0b", 2) + "from worker");
  EXPECT_TRUE(closed);
}

TEST(OffloadedLoop, ShutdownDrainWaitsForParkedWork) {
  auto pool = executor_pool(64);
  ChannelServer server(quiet_config(), pool.get());
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/late")));
  // The job reaches the lane; nobody answers yet.
  Bytes d(64);
  ASSERT_EQ(::recv(static_cast<int>(pool->submit_read), d.data(), d.size(), 0), 8);
  const int64_t slot = vintra_http::offload::read_i64_le(d.data());
  std::thread stopper([&] { server.stop(); });
  // Shutdown has begun; the worker's answer still goes out during the drain.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  pool->requests[static_cast<size_t>(slot)].reset();
  pool->put_response(slot, text_response(200, "OK", "finished late"), false);
  pool->complete(slot);
  auto r = c.response();
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("finished late"), std::string::npos);
  EXPECT_EQ(server.error, "");
}

}  // namespace
