// WSGIHandler's realtime half with a real WSGI application (fixtures/
// hold_app.py): the hold contract, the control frames and publications the
// loop hands it, the routes of inbound WebSocket messages, and the clean-up
// when a held slot closes. Descriptors are real AF_UNIX datagram pairs.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datagram_pair.hpp"
#include "py_support.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "stdout_capture.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/offload/pool.hpp"
#include "vintra_http/websocket.hpp"

namespace {

using qv_wsgi::cli::ServeOptions;
using qv_wsgi::handler::HTTPRequest;
using qv_wsgi::handler::HTTPResponse;
using qv_wsgi::handler::WSGIHandler;
using vintra_http::header::Header;
using vintra_http::header::Headers;
namespace dg = qv_wsgi::handler;

HTTPRequest request(const std::string& method, const std::string& target, std::vector<Header> headers = {},
                    int64_t slot = -1) {
  HTTPRequest r(vintra_http::uri::URI::parse("http://127.0.0.1:8000" + target), Headers(std::move(headers)), {},
                method, "HTTP/1.1", {});
  r.slot = slot;
  return r;
}

std::vector<Header> upgrade_headers() {
  return {{"upgrade", "websocket"},
          {"connection", "Upgrade"},
          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"sec-websocket-version", "13"}};
}

// A control URL: 0x01 and the rest (a literal "\x01b" would read as 0x1B).
std::string ctl(const std::string& rest) { return "\x01" + rest; }

std::string body_of(const HTTPResponse& r) { return std::string(r.body.begin(), r.body.end()); }
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string header(const HTTPResponse& r, const std::string& name) {
  auto v = r.headers.get(name);
  return v ? v->to_string() : "<none>";
}
std::string ws_text_frame(const std::string& s, int64_t opcode = 1) {
  return text(vintra_http::websocket::encode_ws_frame(opcode, s));
}

using Pair = qv_test::DatagramPair;

class HandlerRealtime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv_test::start_python();
    qv_wsgi::app::prepend_to_path(qv_test::fixtures_dir());
  }
  static ServeOptions options(std::vector<std::string> prefixes = {}) {
    ServeOptions o;
    o.host = "127.0.0.1";
    o.port = 8000;
    o.realtime = true;
    o.module = "hold_app";
    o.attr = "app";
    for (auto& p : prefixes) {
      o.mount_prefixes.push_back(p);
      o.mount_modules.push_back("hold_app");
      o.mount_attrs.push_back("app");
      o.mount_attr_explicit.push_back(true);
    }
    return o;
  }
  std::unique_ptr<WSGIHandler> build(const ServeOptions& o) {
    auto h = WSGIHandler::build(o, false, false, true, qv_test::fixtures_dir(), -1);
    qv_test::py_eval("import hold_app\nhold_app.messages.clear()\nresult = 0");
    return h;
  }
  static std::string messages() { return qv_test::py_eval("import hold_app, json\nresult = json.dumps(hold_app.messages)"); }
  const std::string pid = std::to_string(::getpid());
};

TEST_F(HandlerRealtime, SseHoldContract) {
  auto h = build(options());
  HTTPResponse r = h->func(request("GET", "/stream-upper", {{"last-event-id", " 42 "}}, 5));
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(header(r, "content-type"), "text/event-stream");
  EXPECT_EQ(header(r, "cache-control"), "no-cache");
  EXPECT_EQ(header(r, "x-accel-buffering"), "no");
  EXPECT_EQ(header(r, "x-worker"), pid);
  EXPECT_EQ(header(r, "x-app"), "kept");
  EXPECT_EQ(header(r, "qv-hold"), "<none>");
  EXPECT_EQ(header(r, "qv-channel"), "<none>");
  EXPECT_EQ(body_of(r), ": open\n\n");
  EXPECT_TRUE(r.streamed);
  EXPECT_EQ(h->sse_registry.filter_url(5), "news");
  EXPECT_EQ(h->sse_registry.last_id(5), 42);
  EXPECT_EQ(h->stream_id[5], -2);

  HTTPResponse with_body = h->func(request("GET", "/stream-body?channel=other", {}, 6));
  EXPECT_EQ(body_of(with_body), "retry: 100\n\n");
  EXPECT_EQ(h->sse_registry.filter_url(6), "other");

  // No hold: another status, an empty channel, a channel alone, another value.
  struct Case {
    const char* path;
    int64_t status;
    const char* channel_header;
  } cases[] = {{"/stream-201", 201, "<none>"},
               {"/stream-empty", 200, "<none>"},
               {"/channel-only", 200, "news"},
               {"/bogus", 200, "<none>"}};
  for (const auto& c : cases) {
    HTTPResponse plain = h->func(request("GET", c.path, {}, 7));
    EXPECT_EQ(plain.status_code, c.status) << c.path;
    EXPECT_EQ(header(plain, "qv-hold"), "<none>") << c.path;
    EXPECT_EQ(header(plain, "qv-channel"), c.channel_header) << c.path;
    EXPECT_EQ(header(plain, "x-worker"), "<none>") << c.path;
    EXPECT_FALSE(plain.streamed) << c.path;
    EXPECT_FALSE(h->is_slot_streaming(7)) << c.path;
  }
  EXPECT_EQ(h->func(request("GET", "/stream", {}, -1)).status_code, 409) << "no loop slot";
}

TEST_F(HandlerRealtime, WebSocketHoldContract) {
  auto h = build(options());
  HTTPResponse plain = h->func(request("GET", "/ws", {}, 3));
  EXPECT_EQ(plain.status_code, 426);
  EXPECT_FALSE(h->is_slot_streaming(3));

  HTTPResponse up = h->func(request("GET", "/ws?channel=room", upgrade_headers(), 3));
  EXPECT_EQ(up.status_code, 101);
  EXPECT_EQ(header(up, "sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(header(up, "x-worker"), pid);
  EXPECT_EQ(header(up, "x-app"), "<none>") << "the application's answer is not sent";
  EXPECT_EQ(body_of(up), "");
  EXPECT_EQ(h->ws_registry.filter_url(3), "room");

  auto bad = upgrade_headers();
  bad[3].value = "8";
  EXPECT_NE(h->func(request("GET", "/ws", bad, 4)).status_code, 101);
  EXPECT_FALSE(h->is_slot_streaming(4));
  EXPECT_EQ(h->func(request("GET", "/ws", upgrade_headers(), -1)).status_code, 409);
}

TEST_F(HandlerRealtime, WorkerThreadRegistersThroughItsBusLane) {
  auto h = build(options());
  Pair lane;
  h->hold_fd = lane.a;
  h->lane = 2;
  HTTPResponse r = h->func(request("GET", "/stream", {{"last-event-id", "9"}}, 11));
  EXPECT_EQ(header(r, "x-worker"), pid);
  EXPECT_FALSE(h->is_slot_streaming(11)) << "the loop's handler applies the frame, not this one";
  auto bytes = lane.read_one();
  vintra_http::broadcast::BusFrame f;
  ASSERT_TRUE(vintra_http::broadcast::decode_bus_frame(bytes.data(), bytes.size(), f));
  EXPECT_EQ(f.channel, std::string(ctl("h/11/2")));
  EXPECT_EQ(f.event_id, 9);
  EXPECT_EQ(text(f.payload), "news");

  // The loop's handler applies it; an H frame also records the lane.
  auto loop = build(options());
  loop->sse_peer_frame(f.channel, f.event_id, std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
  EXPECT_EQ(loop->sse_registry.filter_url(11), "news");
  EXPECT_EQ(loop->sse_registry.last_id(11), 9);
  loop->sse_peer_frame(ctl("H/12/1"), 0, "room");
  EXPECT_EQ(loop->ws_registry.filter_url(12), "room");
  EXPECT_EQ(loop->ws_lane[12], 1);
  loop->sse_peer_frame(ctl("H/13"), 0, "room");
  EXPECT_EQ(loop->ws_lane[13], -1);

  lane.fill();
  EXPECT_EQ(h->func(request("GET", "/stream", {}, 12)).status_code, 503);
  EXPECT_EQ(h->func(request("GET", "/ws", upgrade_headers(), 12)).status_code, 503);
}

// A HEAD to a hold gets the head its GET would put on the wire (the loop
// drops a stream's length) and is never held: no slot is registered, on the
// loop's handler or through a worker thread's bus lane.
TEST_F(HandlerRealtime, AHeadToAHoldIsAnsweredButNeverHeld) {
  Pair lane;
  auto on_loop = build(options());
  auto on_thread = build(options());
  on_thread->hold_fd = lane.a;
  on_thread->lane = 0;
  using Table = std::vector<std::pair<std::string, std::string>>;
  auto table = [](const HTTPResponse& r) {
    Table t;
    for (int64_t i = 0; i < r.headers.count(); ++i)
      t.emplace_back(r.headers.name_at(i).to_string(), r.headers.value_at(i).to_string());
    return t;
  };
  struct Case {
    const char* why;
    WSGIHandler* handler;
    std::string path;
    std::vector<Header> headers;
    int64_t status;
  };
  const Case cases[] = {
      {"stream, loop", on_loop.get(), "/stream", {}, 200},
      {"stream, worker thread", on_thread.get(), "/stream", {}, 200},
      {"stream with a body, loop", on_loop.get(), "/stream-body", {}, 200},
      {"stream with a body, worker thread", on_thread.get(), "/stream-body", {}, 200},
      {"websocket, loop", on_loop.get(), "/ws", {}, 426},
      {"websocket with a handshake, loop", on_loop.get(), "/ws", upgrade_headers(), 426},
      {"websocket with a handshake, worker thread", on_thread.get(), "/ws", upgrade_headers(), 426},
  };
  int64_t slot = 20;
  for (const Case& c : cases) {
    ++slot;
    HTTPResponse r = c.handler->func(request("HEAD", c.path, c.headers, slot));
    EXPECT_EQ(r.status_code, c.status) << c.why;
    EXPECT_FALSE(r.streamed) << c.why;
    EXPECT_FALSE(on_loop->is_slot_streaming(slot)) << c.why;
    EXPECT_TRUE(lane.read_one().empty()) << c.why << ": no registration frame";
    if (c.status == 426) {
      EXPECT_EQ(header(r, "upgrade"), "websocket") << c.why;
      continue;
    }
    EXPECT_EQ(header(r, "x-worker"), pid) << c.why;
    // The GET's head as the loop sends it: the same headers, no length.
    HTTPResponse get = c.handler->func(request("GET", c.path, c.headers, slot + 100));
    ASSERT_TRUE(get.streamed) << c.why;
    get.headers.pop("content-length");
    EXPECT_EQ(table(r), table(get)) << c.why;
    EXPECT_EQ(header(r, "content-length"), "<none>") << c.why;
    c.handler->sse_slot_disconnected(slot + 100);
    (void)lane.read_one();
  }
}

TEST_F(HandlerRealtime, PublicationsReachTheirChannelInOrder) {
  auto h = build(options());
  h->sse_registry.subscribe(1, "news", 0);
  h->sse_registry.subscribe(2, "news", 6);
  h->sse_registry.subscribe(3, "sport", 0);
  h->ws_registry.subscribe(4, "news", 0);
  h->sse_peer_frame("news", 5, "id: 5\ndata: a\ndata: b\n\n");
  h->sse_peer_frame("news", 5, "id: 5\ndata: again\n\n");
  h->sse_peer_frame("news", 7, "data: c\n\n");
  h->sse_peer_frame("news", -1, "data: \xFF\xFE\n\n");
  EXPECT_EQ(text(h->sse_drain_slot(1)), "id: 5\ndata: a\ndata: b\n\ndata: c\n\ndata: \xFF\xFE\n\n");
  EXPECT_EQ(text(h->sse_drain_slot(2)), "data: c\n\ndata: \xFF\xFE\n\n");
  EXPECT_EQ(text(h->sse_drain_slot(3)), "");
  EXPECT_EQ(text(h->sse_drain_slot(4)), ws_text_frame("a\nb") + ws_text_frame("c") + ws_text_frame("\xFF\xFE", 2))
      << "data that is not UTF-8 goes as a binary frame";
}

TEST_F(HandlerRealtime, ASubscriberThatStopsReadingIsEndedWithoutAGap) {
  auto h = build(options());
  h->func(request("GET", "/stream", {}, 1));
  h->func(request("GET", "/stream", {}, 2));
  const std::string big = "data: " + std::string(30000, 'x') + "\n\n";
  h->sse_peer_frame("news", 1, big);
  EXPECT_EQ(h->sse_drain_slot(2).size(), big.size()) << "slot 2 keeps reading";
  h->sse_peer_frame("news", 2, big);
  EXPECT_TRUE(h->take_slot_ends().empty());
  h->sse_peer_frame("news", 3, big);  // slot 1 would pass 65536 bytes pending
  EXPECT_EQ(h->take_slot_ends(), std::vector<int64_t>{1});
  EXPECT_FALSE(h->is_slot_streaming(1)) << "nothing after the refused event reaches it";
  h->sse_peer_frame("news", 4, "data: small\n\n");
  EXPECT_TRUE(text(h->sse_drain_slot(2)) == big + big + "data: small\n\n");
  EXPECT_TRUE(h->take_slot_ends().empty());
  h->sse_slot_disconnected(1);
  EXPECT_EQ(h->sse_registry.active_count(), 1);
}

// The loop's side of a flush: slots 1 and 3 behave as clients that take
// every byte at once; any other slot keeps `unsent` bytes it has not taken.
struct FakeFlusher final : vintra_http::service::HeldFlusher {
  WSGIHandler* h = nullptr;
  int64_t unsent = 0;
  std::vector<int64_t> asked;
  std::string taken[4];
  int64_t flush_held(int64_t slot) override {
    asked.push_back(slot);
    if (slot != 1 && slot != 3) return unsent;
    taken[slot] += text(h->sse_drain_slot(slot));
    return 0;
  }
};

TEST_F(HandlerRealtime, ABurstIsFlushedBeforeTheCapRefusesAFrame) {
  auto h = build(options());
  h->func(request("GET", "/stream", {}, 1));
  h->func(request("GET", "/stream", {}, 2));
  h->func(request("GET", "/ws", upgrade_headers(), 3));
  FakeFlusher flusher;
  flusher.h = h.get();
  flusher.unsent = 20000;
  h->lend_held_flusher(&flusher);
  const std::string kb(1000, 'k');
  std::string sse, ws;
  for (int64_t id = 1; id <= 100; ++id) {
    const std::string data = kb + " " + std::to_string(id);
    sse += "data: " + data + "\n\n";
    ws += ws_text_frame(data);
    h->sse_peer_frame("news", id, "data: " + data + "\n\n");
  }
  h->lend_held_flusher(nullptr);
  EXPECT_TRUE(flusher.taken[1] + text(h->sse_drain_slot(1)) == sse) << "every event, in order";
  EXPECT_TRUE(flusher.taken[3] + text(h->sse_drain_slot(3)) == ws) << "every frame, in order";
  EXPECT_TRUE(h->is_slot_streaming(1) && h->is_slot_streaming(3));
  EXPECT_FALSE(h->is_slot_streaming(2)) << "20000 unsent bytes plus a full queue pass the cap";
  EXPECT_EQ(h->take_slot_ends(), std::vector<int64_t>{2});
  EXPECT_EQ(std::count(flusher.asked.begin(), flusher.asked.end(), 2), 1) << "an ended hold is not asked again";

  // Without a flusher (frames outside the loop's batch) the cap ends the hold at once.
  for (int64_t id = 101; id <= 180; ++id) h->sse_peer_frame("news", id, "data: " + kb + "\n\n");
  EXPECT_EQ(h->take_slot_ends(), (std::vector<int64_t>{1, 3}));
}

TEST_F(HandlerRealtime, DroppedPublicationsEndEveryHoldWithOneLine) {
  auto h = build(options());
  h->func(request("GET", "/stream", {}, 1));
  h->func(request("GET", "/stream?channel=sport", {}, 2));
  h->func(request("GET", "/ws", upgrade_headers(), 3));
  h->sse_peer_frame(ctl("P/8/0/99"), 4, "");  // a worker's streamed response follows no channel
  h->sse_peer_frame("news", 1, "data: before\n\n");
  qv_test::StdoutCapture out;
  h->bus_publications_lost(1, 9300);
  EXPECT_EQ(out.finish(),
            "qvserve: bus lane 1 dropped 9300 publications (the lane was full: its worker was stopped or behind) "
            "\xE2\x80\x94 ending 3 held streams that may have missed them, so their clients reconnect\n");
  EXPECT_EQ(h->take_slot_ends(), (std::vector<int64_t>{1, 2, 3}));
  for (int64_t slot : {1, 2, 3}) EXPECT_FALSE(h->is_slot_streaming(slot)) << slot;
  EXPECT_TRUE(h->is_slot_streaming(8));
  h->sse_peer_frame("news", 2, "data: after\n\n");
  EXPECT_EQ(text(h->sse_drain_slot(1)), "") << "nothing reaches an ended hold";

  qv_test::StdoutCapture again;
  h->bus_publications_lost(0, 1);
  EXPECT_EQ(again.finish(),
            "qvserve: bus lane 0 dropped 1 publication (the lane was full: its worker was stopped or behind) "
            "\xE2\x80\x94 ending 0 held streams that may have missed them, so their clients reconnect\n");
}

TEST_F(HandlerRealtime, StreamFramesAndTheLostClaim) {
  vintra_http::offload::OffloadPool pool(16);
  auto h = build(options());
  h->offload_pool = &pool;
  h->sse_peer_frame(ctl("P/8/0/99"), 4, "");
  EXPECT_EQ(h->stream_id[8], 4);
  h->sse_peer_frame(ctl("s/8/0"), 4, "one");
  h->sse_peer_frame(ctl("s/8/0"), 3, "stale");  // an older stream of the slot
  EXPECT_EQ(text(h->sse_drain_slot(8)), "one");
  const std::string chunk(40000, 'c');
  h->sse_peer_frame(ctl("s/8/0"), 4, chunk);
  h->sse_peer_frame(ctl("s/8/0"), 4, chunk);  // refused: the claim is lost
  h->sse_peer_frame(ctl("s/8/0"), 4, "fits");  // would fit, but after a hole
  EXPECT_TRUE(text(h->sse_drain_slot(8)) == chunk) << "only the chunk before the refusal";
  EXPECT_EQ(h->claim_lost[8], 1);
  // Frames are read on the loop thread: its abort is recorded for the
  // loop's pass, never sent on the completion channel only the loop drains.
  EXPECT_EQ(pool.pending_aborts, (std::vector<int64_t>{8, 4}));
  uint8_t none[32];
  EXPECT_LT(::recv(static_cast<int>(pool.completion_read), none, sizeof none, MSG_DONTWAIT), 0);

  // An end while bytes wait closes only after the drain that empties it.
  h->sse_peer_frame(ctl("P/9"), 5, "");
  h->sse_peer_frame(ctl("s/9"), 5, "tail");
  h->sse_peer_frame(ctl("e/9"), 5, "");
  EXPECT_TRUE(h->is_slot_streaming(9));
  EXPECT_EQ(text(h->sse_drain_slot(9)), "tail");
  EXPECT_FALSE(h->is_slot_streaming(9));

  // Executor WebSocket frames: w queues, x ends, a refused w closes after drain.
  h->sse_peer_frame(ctl("B/10/0"), 6, "");
  h->sse_peer_frame(ctl("w/10/0"), 6, "frame");
  EXPECT_EQ(text(h->sse_drain_slot(10)), "frame");
  h->sse_peer_frame(ctl("w/10/0"), 6, chunk);
  h->sse_peer_frame(ctl("w/10/0"), 6, chunk);
  h->sse_peer_frame(ctl("w/10/0"), 6, "late");
  EXPECT_TRUE(text(h->sse_drain_slot(10)) == chunk) << "only the frame before the refusal";
  EXPECT_FALSE(h->is_slot_streaming(10));
  h->sse_peer_frame(ctl("B/11/0"), 7, "");
  h->sse_peer_frame(ctl("x/11/0"), 7, "");
  EXPECT_FALSE(h->is_slot_streaming(11));

  // Malformed control frames change nothing.
  for (const std::string& url : {ctl("s/x"), ctl("P/"), ctl("Z/3"), ctl("s")}) h->sse_peer_frame(url, 1, "junk");
  EXPECT_FALSE(h->is_slot_streaming(3));
}

TEST_F(HandlerRealtime, ANewStreamOnAReusedSlotStartsEmpty) {
  // An earlier holder's stream left bytes queued (its connection went
  // before they drained): none reaches the slot's next stream, whatever
  // kind either of them is.
  auto h = build(options());
  const std::pair<const char*, const char*> earlier[] = {{"b/4/0", "s/4/0"}, {"B/4/0", "w/4/0"}};
  for (const auto& [old_begin, old_data] : earlier) {
    for (const char* begin : {"b/4/0", "P/4/0/99", "B/4/0"}) {
      h->sse_peer_frame(ctl(old_begin), 1, "");
      h->sse_peer_frame(ctl(old_data), 1, "A-SECRET");
      ASSERT_TRUE(h->is_slot_streaming(4));
      h->sse_peer_frame(ctl(begin), 2, "");
      EXPECT_TRUE(h->is_slot_streaming(4)) << old_begin << " then " << begin;
      EXPECT_EQ(text(h->sse_drain_slot(4)), "") << old_begin << " then " << begin;
      // The earlier stream's later frames do not match the slot's stream.
      h->sse_peer_frame(ctl(old_data), 1, "A-SECRET");
      EXPECT_EQ(text(h->sse_drain_slot(4)), "") << old_begin << " then " << begin;
      h->sse_slot_disconnected(4);
    }
  }
}

TEST_F(HandlerRealtime, ClosingSlotsTellsTheirWriter) {
  auto h = build(options());
  Pair ack, lane0, lane1;
  h->set_lane_notify(0, lane0.a);
  h->set_lane_notify(1, lane1.a);
  // A pool thread's stream: the slot-closed ack, no disconnect datagram.
  h->sse_peer_frame(ctl("P/8/0/" + std::to_string(ack.a)), 4, "");
  h->sse_slot_disconnected(8);
  EXPECT_EQ(ack.read_one(), dg::encode_stream_ack(8, -1));
  EXPECT_TRUE(lane0.read_one().empty());
  // An executor WebSocket of lane 1: the disconnect datagram to that lane.
  h->sse_peer_frame(ctl("B/9/1"), 5, "");
  h->sse_slot_disconnected(9);
  EXPECT_EQ(lane1.read_one(), dg::encode_disconnect_tag(9));
  EXPECT_TRUE(lane0.read_one().empty());
  // A hold in a process without executor lanes tells nobody.
  auto plain = build(options());
  plain->sse_registry.subscribe(3, "news", 0);
  plain->sse_slot_disconnected(3);
  EXPECT_FALSE(plain->is_slot_streaming(3));
  // Publications are forwarded to every executor lane.
  h->sse_peer_frame("news", 12, "data: x\n\n");
  EXPECT_EQ(lane0.read_one(), dg::encode_bus_frame_tag(12, "news", "data: x\n\n"));
  EXPECT_EQ(lane1.read_one(), dg::encode_bus_frame_tag(12, "news", "data: x\n\n"));
}

// Every word that ends a task's wait meets a channel that publications
// filled: it waits for room, goes ahead of the publications still waiting,
// arrives once, and holds back what the loop would send there meanwhile.
TEST_F(HandlerRealtime, WordsForAFullChannelWaitForRoomAndGoFirst) {
  struct Case {
    const char* what;
    bool on_ack;  // the word is for a pool thread's ack channel, not lane 1
    std::function<void(WSGIHandler&, int ack_fd)> act;
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"a request's client left", false, [](WSGIHandler& h, int) { h.request_client_gone(4, 1); },
       dg::encode_disconnect_tag(4)},
      {"an executor WebSocket closed", false,
       [](WSGIHandler& h, int) {
         h.sse_peer_frame(ctl("B/9/1"), 5, "");
         h.sse_slot_disconnected(9);
       },
       dg::encode_disconnect_tag(9)},
      {"a client's close code", false,
       [](WSGIHandler& h, int) {
         h.sse_peer_frame(ctl("B/5/1"), 6, "");
         h.ws_peer_closed(5, 4001);
       },
       dg::encode_ws_message_exec(5, 8, std::vector<uint8_t>{0x0F, 0xA1})},
      {"a pool thread's stream closed", true,
       [](WSGIHandler& h, int ack_fd) {
         h.sse_peer_frame(ctl("P/8/0/" + std::to_string(ack_fd)), 4, "");
         h.sse_slot_disconnected(8);
       },
       dg::encode_stream_ack(8, -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = build(options());
    Pair lane0, lane1, ack;
    h->set_lane_notify(0, lane0.a);
    h->set_lane_notify(1, lane1.a);
    Pair& target = c.on_ack ? ack : lane1;
    const std::string payload(1024, 'p');
    int published = 0;
    while (h->outbox.waiting_bytes(lane1.a) == 0) h->sse_peer_frame("news", ++published, payload);
    // More than the channel holds waits behind what it took.
    for (int i = 0; i < 600; ++i) h->sse_peer_frame("news", ++published, payload);
    size_t in_kernel = 0;
    for (std::vector<uint8_t> d = lane1.read_one(); !d.empty(); d = lane1.read_one()) ++in_kernel;
    // Refilled, so that the word finds no room.
    if (c.on_ack) {
      ASSERT_GT(ack.fill(4096), 0);
    } else {
      h->channel_room(lane1.a);
    }
    c.act(*h, ack.a);
    ASSERT_TRUE(h->words_waiting(target.a));
    if (!c.on_ack) {
      // A message of another socket on the lane parks behind the word.
      h->sse_peer_frame(ctl("B/6/1"), 7, "");
      EXPECT_FALSE(h->ws_message_take(6, 1, {'m'}));
    }
    // The reader catches up; each room lets the word go before anything else.
    std::vector<std::vector<uint8_t>> got;
    for (int round = 0; round < 100000 && (h->outbox.waiting_bytes(target.a) != 0 || round == 0); ++round) {
      for (std::vector<uint8_t> d = target.read_one(); !d.empty(); d = target.read_one()) got.push_back(d);
      h->channel_room(target.a);
    }
    for (std::vector<uint8_t> d = target.read_one(); !d.empty(); d = target.read_one()) got.push_back(d);
    EXPECT_FALSE(h->words_waiting(target.a));
    const auto at = std::find(got.begin(), got.end(), c.want);
    ASSERT_NE(at, got.end());
    EXPECT_EQ(std::count(got.begin(), got.end(), c.want), 1);
    if (!c.on_ack) {
      // Behind it only publications that waited: none went before it once it waited.
      const size_t before = static_cast<size_t>(at - got.begin());
      for (size_t i = 0; i < before; ++i) EXPECT_EQ(got[i][0], dg::kTagBusFrame);
      EXPECT_EQ(in_kernel + got.size() - 1, static_cast<size_t>(published)) << "no publication lost";
      EXPECT_EQ(h->outbox.dropped(), 0);
    }
  }
}

TEST_F(HandlerRealtime, CuttingAWebSocketThatStoppedReadingTellsItsTask) {
  // A socket whose queue refused a frame is cut once the queue drains, and
  // the registry forgets it then: its task is told at the refusal, so its
  // next send fails rather than going nowhere.
  auto h = build(options());
  Pair lane0;
  h->set_lane_notify(0, lane0.a);
  h->sse_peer_frame(ctl("B/9/0"), 5, "");
  const std::string frame(40000, 'w');
  h->sse_peer_frame(ctl("w/9/0"), 5, frame);
  EXPECT_TRUE(lane0.read_one().empty()) << "nothing while the queue takes the frames";
  h->sse_peer_frame(ctl("w/9/0"), 5, frame);
  EXPECT_EQ(lane0.read_one(), dg::encode_disconnect_tag(9));
  EXPECT_EQ(text(h->sse_drain_slot(9)), frame);
  EXPECT_FALSE(h->is_slot_streaming(9));
}

TEST_F(HandlerRealtime, MessagesOnTheLoopThreadReachTheHoldingMount) {
  auto h = build(options({"", "/chat"}));
  ASSERT_EQ(h->func(request("GET", "/chat/ws?channel=room", upgrade_headers(), 6)).status_code, 101);
  ASSERT_EQ(h->func(request("GET", "/ws?channel=lobby", upgrade_headers(), 7)).status_code, 101);
  EXPECT_TRUE(h->ws_message_take(6, 1, {'h', 'i'}));
  EXPECT_TRUE(h->ws_message_take(7, 2, {0, 1}));
  EXPECT_TRUE(h->ws_message_take(6, 1, {'r', 'a', 'i', 's', 'e'}));
  EXPECT_TRUE(h->ws_message_take(9, 1, {'n', 'o'})) << "a slot without a WebSocket drops it";
  EXPECT_TRUE(h->take_ws_resumes().empty());
  EXPECT_EQ(messages(),
            "[[\"/chat\", \"room\", \"6\", \"1\", \"text/plain; charset=utf-8\", \"hi\"], "
            "[\"\", \"lobby\", \"7\", \"2\", \"application/octet-stream\", \"\\u0000\\u0001\"], "
            "[\"/chat\", \"room\", \"6\", \"1\", \"text/plain; charset=utf-8\", \"raise\"]]");
  // A client cannot pose as the server: its qv-* message headers are dropped.
  HTTPResponse seen = h->func(request("GET", "/headers", {{"qv-channel", "x"}, {"qv-slot", "1"}, {"qv-slot", "2"},
                                                          {"qv-opcode", "1"}, {"qv-other", "kept"}}));
  EXPECT_EQ(body_of(seen), "{\"HTTP_QV_OTHER\": \"kept\"}");
  // In any case, last among many headers.
  seen = h->func(request("GET", "/headers", {{"a", "1"}, {"b", "2"}, {"QV-Opcode", "1"}}));
  EXPECT_EQ(body_of(seen), "{}");
}

// Beside an executor lane (an ASGI mount, views on the loop), a WebSocket
// hold a WSGI view made on this thread hears its messages here, whatever
// the slot held before; only an executor's own socket's messages and close
// go to the executor.
TEST_F(HandlerRealtime, AWsgiHoldBesideAnExecutorHearsItsOwnMessages) {
  auto h = build(options({"/w", "/a"}));
  Pair executor, pool_lane;
  h->set_lane_notify(1, executor.a);
  h->set_ws_pool_notify(0, pool_lane.a);
  ASSERT_GE(h->default_notify_fd, 0);
  // What the slot held before its hold: nothing, an executor's socket that
  // closed, or a pool thread's hold whose record was left behind.
  const std::pair<const char*, std::string> before[] = {
      {"fresh", ""}, {"executor socket", ctl("B/6/1")}, {"pool hold", ctl("H/6/0")}};
  const std::vector<uint8_t> big(70000, 'b');  // larger than one executor datagram
  for (const auto& [name, frame] : before) {
    SCOPED_TRACE(name);
    qv_test::py_eval("import hold_app\nhold_app.messages.clear()\nresult = 0");
    if (!frame.empty()) {
      h->sse_peer_frame(frame, 3, "room");
      if (frame[1] == 'B') h->sse_slot_disconnected(6);
      (void)executor.read_one();
    }
    ASSERT_EQ(h->func(request("GET", "/w/ws?channel=room", upgrade_headers(), 6)).status_code, 101);
    EXPECT_TRUE(h->ws_message_runs_here(6));
    EXPECT_TRUE(h->ws_message_take(6, 1, {'h', 'i'}));
    EXPECT_TRUE(h->ws_message_take(6, 2, big));
    h->ws_peer_closed(6, 1000);
    EXPECT_TRUE(executor.read_one().empty()) << "nothing of a WSGI hold reaches the executor";
    EXPECT_TRUE(pool_lane.read_one().empty()) << "nor a pool lane";
    EXPECT_EQ(messages(), "[[\"/w\", \"room\", \"6\", \"1\", \"text/plain; charset=utf-8\", \"hi\"], "
                          "[\"/w\", \"room\", \"6\", \"2\", \"application/octet-stream\", \"" +
                              std::string(big.size(), 'b') + "\"]]");
    h->sse_slot_disconnected(6);
    EXPECT_TRUE(executor.read_one().empty()) << "its close is no executor task's to hear";
  }

  // The executor's own socket on the same slot, even over a pool thread's
  // hold record left behind: its messages and its close go to the
  // executor, none to a pool lane or the application.
  qv_test::py_eval("import hold_app\nhold_app.messages.clear()\nresult = 0");
  h->sse_peer_frame(ctl("H/6/0"), 3, "room");
  h->sse_peer_frame(ctl("B/6/1"), 4, "");
  EXPECT_FALSE(h->ws_message_runs_here(6));
  EXPECT_TRUE(h->ws_message_take(6, 1, {'x'}));
  EXPECT_EQ(executor.read_one(), dg::encode_ws_message_exec(6, 1, std::vector<uint8_t>{'x'}));
  h->ws_peer_closed(6, 1000);
  EXPECT_EQ(executor.read_one(), dg::encode_ws_message_exec(6, 8, std::vector<uint8_t>{0x03, 0xE8}));
  EXPECT_TRUE(pool_lane.read_one().empty());
  EXPECT_EQ(messages(), "[]");
}

TEST_F(HandlerRealtime, PoolLaneRoute) {
  auto h = build(options());
  Pair lane0, lane1;
  h->set_ws_pool_notify(0, lane0.a);
  h->set_ws_pool_notify(1, lane1.a);
  h->sse_peer_frame(ctl("H/4/1"), 0, "room");
  h->sse_peer_frame(ctl("H/5"), 0, "lobby");
  h->sse_peer_frame(ctl("H/6/3"), 0, "nowhere");
  EXPECT_TRUE(h->ws_message_take(4, 1, {'a'}));
  EXPECT_EQ(lane1.read_one(), dg::encode_ws_message_pool(4, 1, "room", std::vector<uint8_t>{'a'}));
  EXPECT_TRUE(h->ws_message_take(5, 2, {'b'}));
  auto got = lane0.read_one();
  EXPECT_EQ(got, dg::encode_ws_message_pool(5, 2, "lobby", std::vector<uint8_t>{'b'}));
  EXPECT_TRUE(h->ws_message_take(6, 1, {'c'})) << "no descriptor for lane 3: dropped";

  // The pool thread's side: the datagram becomes a POST to its first mount.
  EXPECT_TRUE(h->deliver_pool_message(got));
  EXPECT_FALSE(h->deliver_pool_message(std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(messages(), "[[\"\", \"lobby\", \"5\", \"2\", \"application/octet-stream\", \"b\"]]");

  // A full lane parks the message, and later ones queue behind it.
  lane1.fill();
  EXPECT_FALSE(h->ws_message_take(4, 1, {'1'}));
  EXPECT_FALSE(h->ws_message_take(4, 1, {'2'}));
  EXPECT_EQ(h->parked_slots, 1);
  while (!lane1.read_one().empty()) {
  }
  EXPECT_EQ(h->take_ws_resumes(), std::vector<int64_t>{4});
  EXPECT_EQ(lane1.read_one(), dg::encode_ws_message_pool(4, 1, "room", std::vector<uint8_t>{'1'}));
  EXPECT_EQ(lane1.read_one(), dg::encode_ws_message_pool(4, 1, "room", std::vector<uint8_t>{'2'}));
  EXPECT_EQ(h->parked_slots, 0);
  EXPECT_TRUE(h->take_ws_resumes().empty());
}

TEST_F(HandlerRealtime, ExecutorRouteWindow) {
  auto h = build(options());
  Pair lane;
  h->set_lane_notify(0, lane.a);
  h->sse_peer_frame(ctl("B/3/0"), 7, "");
  const std::vector<uint8_t> big(65530, 'm');  // cost 65536: the whole window
  EXPECT_TRUE(h->ws_message_take(3, 2, big));
  EXPECT_TRUE(lane.read_one() == dg::encode_ws_message_exec(3, 2, big));
  EXPECT_FALSE(h->ws_message_take(3, 1, {'x'})) << "no room: parked";
  EXPECT_FALSE(h->ws_message_take(3, 1, {'y'}));
  EXPECT_TRUE(h->take_ws_resumes().empty());
  EXPECT_TRUE(lane.read_one().empty());

  auto ack = [](int64_t v) {
    std::string p(8, '\0');
    for (int i = 0; i < 8; ++i) p[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
    return p;
  };
  h->sse_peer_frame(ctl("r/3/0"), 6, ack(65536));  // another stream's id
  EXPECT_TRUE(lane.read_one().empty());
  h->sse_peer_frame(ctl("r/3/0"), 7, ack(1 << 30));  // capped at what was charged
  EXPECT_EQ(h->ws_in_acked[3], 65536);
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(3, 1, std::vector<uint8_t>{'x'}));
  EXPECT_EQ(lane.read_one(), dg::encode_ws_message_exec(3, 1, std::vector<uint8_t>{'y'}));
  EXPECT_EQ(h->ws_in_charged[3], 65536 + 22);
  EXPECT_EQ(h->take_ws_resumes(), std::vector<int64_t>{3});

  // A new executor WebSocket on the slot starts from a clean window.
  EXPECT_FALSE(h->ws_message_take(3, 1, std::vector<uint8_t>(65530, 'z')));
  EXPECT_EQ(h->parked_slots, 1);
  h->sse_peer_frame(ctl("B/3/0"), 8, "");
  EXPECT_EQ(h->ws_in_charged[3], 0);
  EXPECT_EQ(h->parked_slots, 0);
}

}  // namespace
