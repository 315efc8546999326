// The blocking pool end to end on real threads, with this test as the loop:
// requests in the store, job datagrams, completions and responses back,
// streamed bodies under the acknowledged window, the slot-closed ack, a
// body that raises, the datagrams a pool lane ignores, and the stop.
#include "qv_wsgi/serving/blocking_pool.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

#include "py_support.hpp"
#include "qv_http/process/threads.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "stdout_capture.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/pool.hpp"

namespace {

using qv_wsgi::blocking_pool::BlockingPool;
using qv_wsgi::blocking_pool::classify_pool_datagram;
using qv_wsgi::blocking_pool::PoolDatagram;
using qv_wsgi::cli::ServeOptions;
using vintra_http::broadcast::BusFrame;
using vintra_http::http::request::HTTPRequest;
using vintra_http::offload::OffloadPool;
using B = std::vector<uint8_t>;

ServeOptions options() {
  ServeOptions o;
  o.host = "127.0.0.1";
  o.port = 8000;
  o.module = "pool_wsgi";
  o.attr = "app";
  o.offloaded = true;
  o.asgi_inline = true;
  return o;
}

HTTPRequest get(const std::string& target, int64_t slot) {
  HTTPRequest r(vintra_http::uri::URI::parse("http://127.0.0.1:8000" + target), {}, {}, "GET", "HTTP/1.1", {});
  r.slot = slot;
  return r;
}

bool readable(int64_t fd, int ms = 20000) {
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// One datagram, waiting for it; empty after the wait ran out.
B recv_one(int64_t fd) {
  if (!readable(fd)) return {};
  B buf(70000);
  const ssize_t n = ::recv(static_cast<int>(fd), buf.data(), buf.size(), 0);
  buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return buf;
}

void send_bytes(int64_t fd, const B& d) {
  ASSERT_EQ(::send(static_cast<int>(fd), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
}

std::string text(const B& b) { return std::string(b.begin(), b.end()); }

// Sends `filler` on `fd` until the channel refuses it; how many it took.
int64_t fill(int64_t fd, const B& filler) {
  int64_t n = 0;
  while (::send(static_cast<int>(fd), filler.data(), filler.size(), MSG_DONTWAIT) ==
         static_cast<ssize_t>(filler.size()))
    ++n;
  return n;
}

// Waits (the interpreter released) until a pool thread has run /gen?query.
void wait_for_view(const std::string& query) {
  for (int i = 0; i < 20000; ++i) {
    qv_wsgi::capi::AttachedThreadState attached;
    if (qv_test::py_eval("import pool_wsgi\nresult = '" + query + "' in pool_wsgi.streamed") == "True") return;
    ::usleep(1000);
  }
}

// The test plays the loop for one pool.
struct Loop {
  OffloadPool pool{16};
  ServeOptions opts = options();

  // Two WSGI mounts, /a and /b, each with its lane.
  void mount_two() {
    opts.mount_prefixes = {"/a", "/b"};
    opts.mount_modules = {"pool_wsgi", "pool_wsgi"};
    opts.mount_attrs = {"app", "app"};
    opts.mount_attr_explicit = {true, true};
    pool.add_lane("/a");
    pool.add_lane("/b");
  }

  void submit(int64_t slot, const std::string& target) {
    pool.requests[static_cast<size_t>(slot)].emplace(get(target, slot));
    send_bytes(pool.submit_write, vintra_http::offload::encode_job(slot));
  }

  // Slots of the next completion datagram; abort records go to pool.pending_aborts.
  std::vector<int64_t> completed() {
    std::vector<int64_t> slots;
    const B d = recv_one(pool.completion_read);
    EXPECT_TRUE(vintra_http::offload::decode_completion_datagram(d.data(), d.size(), slots, pool.pending_aborts));
    return slots;
  }

  BusFrame frame() {
    BusFrame f;
    const B d = recv_one(pool.stream_read);
    EXPECT_TRUE(vintra_http::broadcast::decode_bus_frame(d.data(), d.size(), f)) << d.size();
    return f;
  }
};

TEST(PoolDatagrams, Classification) {
  const struct {
    B data;
    PoolDatagram want;
  } cases[] = {
      {B(8, 0xFF), PoolDatagram::Pill},
      {vintra_http::offload::encode_job(3), PoolDatagram::Job},
      {B{4, 0, 0, 0, 0, 0, 0, 0}, PoolDatagram::Job},  // 8 bytes are a job whatever the first byte
      {B(0), PoolDatagram::End},
      {[] { B b(12, 0); b[0] = 2; return b; }(), PoolDatagram::WsMessage},
      {[] { B b(17, 0); b[0] = 4; return b; }(), PoolDatagram::Batch},
      {[] { B b(16, 0); b[0] = 4; return b; }(), PoolDatagram::Ignored},
      {[] { B b(9, 0); b[0] = 1; return b; }(), PoolDatagram::Ignored},
      {[] { B b(11, 0); b[0] = 2; return b; }(), PoolDatagram::Ignored},
      {[] { B b(40, 0); b[0] = 3; return b; }(), PoolDatagram::Ignored},
      {B(5, 0), PoolDatagram::Ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_pool_datagram(c.data.data(), c.data.size()), c.want) << c.data.size();
}

class PoolThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv_test::start_python();
    qv_wsgi::app::prepend_to_path(qv_test::fixtures_dir());
  }
};

TEST_F(PoolThreads, JobsStreamsAndStop) {
  Loop loop;
  loop.pool.enable_stream_channel();
  BlockingPool pool(2);
  qv_test::StdoutCapture out;
  std::string py_seen;
  {
    qv_wsgi::capi::ReleasedThreadState released;
    pool.start(loop.pool, loop.opts, {});
    ASSERT_TRUE(pool.started);
    EXPECT_EQ(pool.lanes, (std::vector<int64_t>{-1, -1}));

    // Plain jobs, and one whose view raises.
    loop.submit(1, "/a");
    loop.submit(2, "/boom");
    std::vector<int64_t> done = loop.completed();
    for (int64_t s : loop.completed()) done.push_back(s);
    std::sort(done.begin(), done.end());
    ASSERT_EQ(done, (std::vector<int64_t>{1, 2}));
    const auto& ok = *loop.pool.responses[1];
    EXPECT_EQ(ok.status_code, 200);
    EXPECT_EQ(text(ok.body), "pool says /a");
    const std::string tid = ok.headers.get("x-thread")->to_string();
    EXPECT_TRUE(tid == "0" || tid == "1") << tid;  // replaces the application's own value
    EXPECT_FALSE(loop.pool.raised(1));
    EXPECT_FALSE(loop.pool.requests[1].has_value());
    const auto& failed = *loop.pool.responses[2];
    EXPECT_EQ(failed.status_code, 500);
    EXPECT_EQ(text(failed.body), "Failed to process request");
    EXPECT_TRUE(failed.headers.get("x-thread").has_value());
    EXPECT_TRUE(loop.pool.raised(2));

    // A streamed body: registration, head, pieces of at most 16384 bytes
    // under the window, end frame.
    loop.submit(3, "/gen?first");
    BusFrame reg = loop.frame();
    ASSERT_EQ(reg.channel.substr(0, 7), "\x01P/3/-1");
    const int64_t ack_fd = std::stoll(reg.channel.substr(reg.channel.rfind('/') + 1));
    EXPECT_EQ(loop.pool.slot_ack_fd[3], ack_fd);
    ASSERT_EQ(loop.completed(), (std::vector<int64_t>{3}));
    const auto& head = *loop.pool.responses[3];
    EXPECT_TRUE(head.streamed);
    EXPECT_EQ(head.stream_id, reg.event_id);
    const int64_t thread = std::stoll(head.headers.get("x-thread")->to_string());
    EXPECT_EQ(reg.event_id, ((thread + 1025) << 32) | 1);
    std::string body;
    int64_t unacked = 0;
    for (;;) {
      BusFrame f = loop.frame();
      ASSERT_EQ(f.event_id, reg.event_id);
      if (f.channel == "\x01" "e/3") break;
      ASSERT_EQ(f.channel, "\x01" "s/3");
      ASSERT_LE(f.payload.size(), 16384u);
      unacked += static_cast<int64_t>(f.payload.size());
      ASSERT_LE(unacked, 16384) << "more than one window in flight";
      body += text(f.payload);
      // The loop acknowledges what it has written to the client.
      ASSERT_TRUE(loop.pool.ack_stream(3, unacked));
      unacked = 0;
    }
    EXPECT_EQ(body, std::string(40000, 'a') + std::string(10, 'b') + std::string(16384, 'c') +
                        std::string(16385, 'd'));

    // The client goes away mid-stream: the slot-closed ack ends it without
    // an end frame or an abort record.
    loop.submit(4, "/gen?second");
    BusFrame reg2 = loop.frame();
    ASSERT_EQ(reg2.channel.substr(0, 5), "\x01P/4/");
    ASSERT_EQ(loop.completed(), (std::vector<int64_t>{4}));
    BusFrame first = loop.frame();
    EXPECT_EQ(first.payload.size(), 16384u);
    ASSERT_TRUE(loop.pool.ack_stream(4, -1));

    // A body that raises after its first piece: one abort record.
    loop.submit(5, "/genraise");
    BusFrame reg3 = loop.frame();
    ASSERT_EQ(loop.completed(), (std::vector<int64_t>{5}));
    EXPECT_EQ(loop.frame().payload, B(100, 'x'));
    ASSERT_TRUE(loop.completed().empty());
    ASSERT_EQ(loop.pool.pending_aborts.size(), 2u);
    EXPECT_EQ(loop.pool.pending_aborts[0], 5);
    EXPECT_EQ(loop.pool.pending_aborts[1], reg3.event_id);

    // Datagrams a pool lane ignores or only reports, then a WebSocket
    // message, then the stop.
    B batch(17, 0);
    batch[0] = 4;
    send_bytes(loop.pool.submit_write, batch);
    B short_batch(16, 0);
    short_batch[0] = 4;
    send_bytes(loop.pool.submit_write, short_batch);
    B disconnect(9, 0);
    disconnect[0] = 1;
    send_bytes(loop.pool.submit_write, disconnect);
    const auto pool_end = pool.stop_and_join(loop.pool, 20'000'000'000);
    EXPECT_EQ(pool_end.left_running, 0);
    EXPECT_EQ(pool_end.unclean, 0);
    EXPECT_EQ(loop.pool.submit_write, -1);  // closed once the threads were joined
  }
  for (int64_t i = 0; i < 2; ++i) EXPECT_EQ(pool.set.block(i).status.load(), 0);
  py_seen = qv_test::py_eval("import pool_wsgi\nresult = ','.join(sorted(pool_wsgi.closed))");
  const std::string printed = out.finish();
  EXPECT_EQ(py_seen, "first,raise,second");
  EXPECT_NE(printed.find("qvserve: streamed response raised after its head: broke mid-body\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("offload: a job batch reached a pool lane (2 slots) \xE2\x80\x94 sender bug; those "
                         "requests will not be answered\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("(1 slots)"), std::string::npos) << printed;
}

// Under heavy load the loop can leave the stream channel full for a moment
// just as a pool thread registers a stream: the registration waits for room,
// as a hold's does, and the response streams instead of answering 503.
TEST_F(PoolThreads, AStreamRegistrationWaitsForRoomInAFullChannel) {
  Loop loop;
  loop.pool.enable_stream_channel();
  const B filler(512, 'f');
  const int64_t filled = fill(loop.pool.stream_write, filler);
  ASSERT_GT(filled, 0);
  BlockingPool pool(1);
  {
    qv_wsgi::capi::ReleasedThreadState released;
    pool.start(loop.pool, loop.opts, {});
    loop.submit(3, "/gen?full");
    // The view has run: its thread is at the registration.
    wait_for_view("full");
    // A little later the loop reads the channel again; a thread that gave
    // up at once has answered by then.
    (void)readable(loop.pool.completion_read, 300);
    for (int64_t i = 0; i < filled; ++i) ASSERT_EQ(recv_one(loop.pool.stream_read), filler);
    EXPECT_EQ(loop.completed(), (std::vector<int64_t>{3}));
    const auto& head = *loop.pool.responses[3];
    EXPECT_EQ(head.status_code, 200) << text(head.body);
    if (head.streamed) {
      const BusFrame reg = loop.frame();
      EXPECT_EQ(reg.channel.substr(0, 5), "\x01P/3/");
      EXPECT_EQ(reg.event_id, head.stream_id);
      // The client leaves: the stream ends there.
      EXPECT_TRUE(loop.pool.ack_stream(3, -1));
    }
    EXPECT_EQ(pool.stop_and_join(loop.pool, 20'000'000'000).left_running, 0);
  }
}

// A completion the loop cannot take yet waits for room: lost, it would hang
// its connection and keep the slot taken for good.
TEST_F(PoolThreads, ACompletionWaitsForRoomInAFullChannel) {
  Loop loop;
  const B filler = vintra_http::offload::encode_completion({15});
  const int64_t filled = fill(loop.pool.completion_write, filler);
  ASSERT_GT(filled, 0);
  BlockingPool pool(1);
  {
    qv_wsgi::capi::ReleasedThreadState released;
    pool.start(loop.pool, loop.opts, {});
    loop.submit(3, "/gen?completion");
    wait_for_view("completion");
    // A little later the loop reads the channel again; a thread that gave
    // up at once has lost its completion by then.
    ::usleep(300000);
    for (int64_t i = 0; i < filled; ++i) ASSERT_EQ(loop.completed(), (std::vector<int64_t>{15}));
    ASSERT_EQ(loop.completed(), (std::vector<int64_t>{3}));
    EXPECT_EQ(loop.pool.responses[3]->status_code, 200);
    EXPECT_EQ(pool.stop_and_join(loop.pool, 20'000'000'000).left_running, 0);
  }
}

TEST_F(PoolThreads, ALazyMessageBodyIsClosed) {
  Loop loop;
  loop.pool.enable_stream_channel();  // bodies stream: the bridge keeps lazy ones open
  BlockingPool pool(1);
  qv_test::py_eval("import pool_wsgi\npool_wsgi.closed.clear()\nresult = ''");
  {
    qv_wsgi::capi::ReleasedThreadState released;
    pool.start(loop.pool, loop.opts, {});
    for (const std::string m : {"lazy:one", "plain", "lazy:two"}) {
      const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(m.data()), m.size());
      send_bytes(loop.pool.submit_write, qv_wsgi::handler::encode_ws_message_pool(6, 1, "room", payload));
    }
    // The thread serves its lane in order: after the stop, every message went.
    EXPECT_EQ(pool.stop_and_join(loop.pool, 20'000'000'000).left_running, 0);
  }
  EXPECT_EQ(qv_test::py_eval("import pool_wsgi\nresult = ','.join(pool_wsgi.closed)"),
            "msg:lazy:one,lazy:one,msg:plain,msg:lazy:two,lazy:two")
      << "each lazy body is closed before the next message";
}

TEST_F(PoolThreads, LanesSpreadOverTheMountsAndPillsGoToEachLane) {
  Loop loop;
  loop.mount_two();
  BlockingPool pool(3);
  {
    qv_wsgi::capi::ReleasedThreadState released;
    pool.start(loop.pool, loop.opts, {0, 1});
    EXPECT_EQ(pool.lanes, (std::vector<int64_t>{0, 1, 0}));
    // Lane 1 reads its own submit channel and serves the /b mount only.
    loop.pool.requests[7].emplace(get("/b/x", 7));
    send_bytes(loop.pool.submit_write_fd(1), vintra_http::offload::encode_job(7));
    ASSERT_EQ(loop.completed(), (std::vector<int64_t>{7}));
    EXPECT_EQ(text(loop.pool.responses[7]->body), "pool says /x");
    EXPECT_EQ(loop.pool.responses[7]->headers.get("x-thread")->to_string(), "1");
    const auto end = pool.stop_and_join(loop.pool, -1);
    EXPECT_EQ(end.unclean, 0);
  }
}

TEST_F(PoolThreads, ALaneThatGotNoThreadIsTakenDown) {
  Loop loop;
  loop.mount_two();
  BlockingPool pool(1);
  qv_test::StdoutCapture out;
  pool.start(loop.pool, loop.opts, {0, 1});
  qv_wsgi::blocking_pool::take_down_lanes_without_handler(pool, loop.pool, loop.opts);
  const std::string printed = out.finish();
  EXPECT_FALSE(loop.pool.lane_down(0));
  EXPECT_TRUE(loop.pool.lane_down(1));
  EXPECT_EQ(printed, "qvserve: lane 1 (/b) has no working thread: its requests are answered 503\n");
  qv_wsgi::capi::ReleasedThreadState released;
  EXPECT_EQ(pool.stop_and_join(loop.pool, -1).unclean, 0);
}

TEST_F(PoolThreads, AThreadWhoseHandlerCannotBeBuiltEndsWithItsLine) {
  Loop loop;
  loop.opts.module = "no_such_module_here";
  BlockingPool pool(1);
  qv_test::StdoutCapture out;
  {
    qv_wsgi::capi::ReleasedThreadState released;
    pool.start(loop.pool, loop.opts, {});
    const auto end = pool.stop_and_join(loop.pool, 20'000'000'000);
    EXPECT_EQ(end.left_running, 0);
    EXPECT_EQ(end.unclean, 1);
  }
  const std::string printed = out.finish();
  EXPECT_EQ(printed.rfind("blocking-thread[0] raised: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("no_such_module_here"), std::string::npos) << printed;
}

TEST_F(PoolThreads, NotStartedStopsNothing) {
  Loop loop;
  BlockingPool pool(2);
  const auto end = pool.stop_and_join(loop.pool, 0);
  EXPECT_EQ(end.left_running, 0);
  EXPECT_EQ(end.unclean, 0);
  EXPECT_GE(loop.pool.submit_write, 0);
  EXPECT_FALSE(readable(loop.pool.submit_read, 0)) << "no pill was sent";
}

}  // namespace
