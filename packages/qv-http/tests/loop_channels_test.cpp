// One loop driven pass by pass on the test's own thread, so that its state
// can be looked at between passes: queued WebSocket replies, completion and
// abort edge cases, the offload cap and stream acks that must wait.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "channel_harness.hpp"
#include "driven_loop.hpp"

// Every sched_yield of this program, counted: a loop that answered a full
// worker channel by yielding and trying again would show here.
std::atomic<int64_t> g_yields{0};
extern "C" int sched_yield() noexcept {
  g_yields.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_sched_yield));
}

namespace {

using namespace channel_test;
using loop_test::get;
using vintra_http::event_loop::LoopState;
namespace el = vintra_http::event_loop;
namespace off = vintra_http::offload;

// The shared pass-by-pass loop, with the channel test service wired to the
// pool the loop offloads to.
class DrivenLoop : public loop_test::DrivenLoop<ChannelService> {
 public:
  DrivenLoop(ServerConfig cfg, OffloadPool* pool) : loop_test::DrivenLoop<ChannelService>(cfg, pool) {
    service.pool = pool;
  }
};

ServerConfig quiet() { return loop_test::quiet_config(); }

using loop_test::take_now;

TEST(LoopChannels, UnsentPongWaitsForWriteReadinessWhole) {
  DrivenLoop loop(quiet(), nullptr);
  Client c(loop.port, 4096);
  ASSERT_TRUE(c.send(get("/ws?ch=t")));
  loop.pump();
  ASSERT_NE(take_now(c.fd()).find("HTTP/1.1 101"), std::string::npos);
  const int64_t slot = 0;
  const int fd = static_cast<int>(loop.st->slot_fd[slot]);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(loop.st->provision_pool[slot].state, el::WEBSOCKET);
  // Fill the connection so that the pong cannot be sent now.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string junk(1024, 'j');
  size_t filled = 0;
  ssize_t n;
  // Until the peer's window is shut and nothing more moves off the socket.
  for (int quiet_rounds = 0; quiet_rounds < 5;) {
    bool moved = false;
    while ((n = ::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) {
      filled += static_cast<size_t>(n);
      moved = true;
    }
    quiet_rounds = moved ? 0 : quiet_rounds + 1;
    ::usleep(20000);
  }
  ASSERT_TRUE(c.send(client_frame(0x89, "pi")));
  loop.pump();
  EXPECT_EQ(loop.st->provision_pool[slot].state, el::WRITING);
  EXPECT_EQ(loop.st->outbox[slot], (Bytes{0x8a, 0x02, 'p', 'i'}));
  std::string got;
  for (int i = 0; i < 2000 && got.size() < filled + 4; ++i) {
    got += take_now(c.fd());
    loop.pump(1);
  }
  ASSERT_EQ(got.size(), filled + 4);
  EXPECT_EQ(got.substr(filled), std::string("\x8a\x02pi", 4));
  EXPECT_EQ(loop.st->provision_pool[slot].state, el::WEBSOCKET);
  // Still a working WebSocket afterwards.
  ASSERT_TRUE(c.send(client_frame(0x81, "after")));
  loop.pump();
  ASSERT_EQ(loop.service.taken().size(), 1u);
  EXPECT_EQ(loop.service.taken()[0], "0:1:after");
}

// Reads the one job datagram the loop sent on lane 0.
int64_t job_slot(OffloadPool& pool) {
  Bytes d(600);
  ssize_t n = ::recv(static_cast<int>(pool.submit_read), d.data(), d.size(), MSG_DONTWAIT);
  if (n != 8) return -100 - n;
  return off::read_i64_le(d.data());
}

TEST(LoopChannels, CompletionEdgeCases) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  auto& st = *loop.st;
  Client c(loop.port);
  ASSERT_TRUE(c.send(get("/raise")));
  loop.pump();
  ASSERT_EQ(job_slot(*pool), 0);
  EXPECT_EQ(st.offload.in_flight, 1);
  EXPECT_EQ(st.offload.parked[0], 1);
  pool->requests[0].reset();
  // The worker's answer to a raising application goes out, then the close.
  pool->put_response(0, text_response(500, "Internal Server Error", "boom"), true);
  pool->complete(0);
  loop.pump();
  EXPECT_EQ(st.offload.in_flight, 0);
  bool closed = false;
  std::string all = c.read_to_close(&closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(all.find("connection: close"), std::string::npos);
  EXPECT_NE(all.find("boom"), std::string::npos);
  // A second completion for the same slot is stale.
  pool->complete(0);
  loop.pump();
  EXPECT_EQ(st.offload.in_flight, 0);

  // A completion with nothing stored closes without a response.
  Client d(loop.port);
  ASSERT_TRUE(d.send(get("/x")));
  loop.pump();
  const int64_t slot = job_slot(*pool);
  ASSERT_GE(slot, 0);
  pool->requests[static_cast<size_t>(slot)].reset();
  pool->complete(slot);
  loop.pump();
  EXPECT_EQ(d.read_to_close(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(st.offload.in_flight, 0);
}

TEST(LoopChannels, AbortNeedsTheCurrentStreamId) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  auto& st = *loop.st;
  Client c(loop.port);
  ASSERT_TRUE(c.send(get("/s")));
  loop.pump();
  ASSERT_EQ(job_slot(*pool), 0);
  pool->requests[0].reset();
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('R', 0), 5, ""));
  HTTPResponse r = text_response(200, "OK", "", "text/plain");
  r.streamed = true;
  r.stream_id = 5;
  pool->put_response(0, std::move(r), false);
  pool->complete(0);
  loop.pump();
  EXPECT_EQ(st.offload.stream_id[0], 5);
  EXPECT_EQ(st.offload.stream_chunked[0], 1);
  std::string head = take_now(c.fd());
  EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos);
  ASSERT_TRUE(pool->abort_stream(0, 6));  // another stream's id: ignored
  loop.pump();
  EXPECT_NE(st.slot_fd[0], -1);
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('D', 0), 5, "0123456789"));
  loop.pump();
  EXPECT_EQ(take_now(c.fd()), "a\r\n0123456789\r\n");
  std::string ack = take_now(static_cast<int>(pool->ack_read));
  EXPECT_EQ(Bytes(ack.begin(), ack.end()), off::encode_stream_ack(0, 10));
  // Ten bytes queued when the abort comes: they go out as one chunk, and no terminator.
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('D', 0), 5, "abcdefghij"));
  ASSERT_TRUE(pool->abort_stream(0, 5));
  loop.pump();
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), "a\r\nabcdefghij\r\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(st.slot_fd[0], -1);
}

TEST(LoopChannels, ARefusedStreamAckWaitsForRoomUntried) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  auto& st = *loop.st;
  Client c(loop.port);
  ASSERT_TRUE(c.send(get("/s")));
  loop.pump();
  ASSERT_EQ(job_slot(*pool), 0);
  pool->requests[0].reset();
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('R', 0), 9, ""));
  HTTPResponse r = text_response(200, "OK", "", "text/plain");
  r.streamed = true;
  r.stream_id = 9;
  pool->put_response(0, std::move(r), false);
  pool->complete(0);
  loop.pump();
  take_now(c.fd());
  // The ack channel is full: the ack waits in pending_ack.
  Bytes junk(4097, 0);
  while (::send(static_cast<int>(pool->ack_write), junk.data(), junk.size(), MSG_DONTWAIT) >= 0) {
  }
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('D', 0), 9, "xyz"));
  loop.pump(1);
  EXPECT_EQ(take_now(c.fd()), "3\r\nxyz\r\n");
  EXPECT_EQ(st.offload.pending_ack[0], 3);
  EXPECT_EQ(st.offload.pending_ack_slots, 1);
  // Passes go by: the ack waits, and the loop neither yields nor tries it.
  const int64_t yields = g_yields.load();
  loop.pump(20);
  EXPECT_EQ(g_yields.load() - yields, 0);
  EXPECT_EQ(st.offload.pending_ack[0], 3);
  // Room again: the channel says so, and that pass sends it.
  Bytes d(8192);
  while (::recv(static_cast<int>(pool->ack_read), d.data(), d.size(), MSG_DONTWAIT) > 0) {
  }
  loop.pump(1);
  EXPECT_EQ(st.offload.pending_ack_slots, 0);
  std::string ack = take_now(static_cast<int>(pool->ack_read));
  EXPECT_EQ(Bytes(ack.begin(), ack.end()), off::encode_stream_ack(0, 3));
  // The end of the stream: terminator, and the connection serves the next request.
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('E', 0), 9, ""));
  loop.pump();
  EXPECT_EQ(take_now(c.fd()), "0\r\n\r\n");
  EXPECT_EQ(st.is_sse[0], 0);
  EXPECT_EQ(st.provision_pool[0].state, el::READING_HEADERS);
}

// A lane whose submit channel is full is offered nothing until the channel
// reports room: the request waits, the passes meanwhile neither yield nor
// try the channel, and room alone hands the request over.
TEST(LoopChannels, AFullLaneWaitsForRoomUntried) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  auto& st = *loop.st;
  Bytes junk(4097, 0);
  while (::send(static_cast<int>(pool->submit_write), junk.data(), junk.size(), MSG_DONTWAIT) >= 0) {
  }
  Client c(loop.port);
  ASSERT_TRUE(c.send(get("/w")));
  loop.pump(1);
  ASSERT_EQ(st.offload.parked[0], off::kWaiting);
  const int64_t yields = g_yields.load();
  loop.pump(20);
  EXPECT_EQ(g_yields.load() - yields, 0);
  EXPECT_EQ(st.offload.parked[0], off::kWaiting);
  // The worker reads its channel empty; the loop hears of the room.
  Bytes d(8192);
  while (::recv(static_cast<int>(pool->submit_read), d.data(), d.size(), MSG_DONTWAIT) > 0) {
  }
  int64_t slot = -1;
  for (int i = 0; i < 200 && slot < 0; ++i) {
    loop.pump(1);
    slot = job_slot(*pool);
  }
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(st.offload.parked[0], off::kWithWorker);
  pool->requests[0].reset();
  pool->put_response(0, text_response(200, "OK", "worker:/w"), false);
  pool->complete(0);
  auto r = loop_test::read_until(loop, c.fd(), "worker:/w");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
}

// What the service keeps for a full channel goes out when the channel has
// room: the loop watches it without trying or yielding, reports the room
// once, and stops watching until the service asks again.
TEST(LoopChannels, AServiceWaitsForRoomOnAFullChannel) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  Bytes junk(4097, 0);
  while (::send(pair[1], junk.data(), junk.size(), MSG_DONTWAIT) >= 0) {
  }
  loop.service.channels_waiting = {pair[1]};
  const int64_t yields = g_yields.load();
  loop.pump(20);
  EXPECT_EQ(g_yields.load() - yields, 0);
  EXPECT_TRUE(loop.service.rooms.empty());
  Bytes d(8192);
  while (::recv(pair[0], d.data(), d.size(), MSG_DONTWAIT) > 0) {
  }
  for (int i = 0; i < 200 && loop.service.rooms.empty(); ++i) loop.pump(1);
  EXPECT_EQ(loop.service.rooms, std::vector<int64_t>{pair[1]});
  loop.pump(20);
  EXPECT_EQ(loop.service.rooms.size(), 1u);
  // Asked again, it is watched again.
  loop.service.channels_waiting = {pair[1]};
  for (int i = 0; i < 200 && loop.service.rooms.size() < 2; ++i) loop.pump(1);
  EXPECT_EQ(loop.service.rooms.size(), 2u);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Every datagram waiting on `fd`, in order.
std::vector<Bytes> datagrams_on(int64_t fd) {
  std::vector<Bytes> out;
  Bytes d(70000);
  ssize_t n;
  while ((n = ::recv(static_cast<int>(fd), d.data(), d.size(), MSG_DONTWAIT)) >= 0)
    out.emplace_back(d.begin(), d.begin() + n);
  return out;
}

// While the service has a word waiting for a lane's channel (the client of
// a slot left), the loop sends that channel no job, although it has room:
// the job could be the slot's next client's, and must not overtake the
// word. The channel's room lets the word go, then the job.
TEST(LoopChannels, AJobWaitsBehindTheServicesWordForItsLane) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  auto& st = *loop.st;
  loop.service.word = off::encode_stream_ack(77, -1);
  loop.service.words_on = {pool->submit_write};
  loop.service.channels_waiting = {pool->submit_write};
  Client c(loop.port);
  ASSERT_TRUE(c.send(get("/w")));
  for (int i = 0; i < 200 && (st.offload.parked[0] != off::kWithWorker || !loop.service.words_on.empty()); ++i)
    loop.pump(1);
  const std::vector<Bytes> got = datagrams_on(pool->submit_read);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], loop.service.word);
  EXPECT_EQ(got[1], off::encode_job(0));
  EXPECT_EQ(loop.service.rooms, std::vector<int64_t>{pool->submit_write});
}

// Starts a worker-streamed response on slot 0 with the given stream id.
void begin_stream(DrivenLoop& loop, OffloadPool& pool, Client& c, int64_t id, const std::string& behind = "",
                  bool private_ack = false) {
  ASSERT_TRUE(c.send(get("/s") + behind));
  loop.pump();
  ASSERT_EQ(job_slot(pool), 0);
  pool.requests[0].reset();
  // A pool thread streams through its own ack channel (here: the base one).
  if (private_ack) pool.slot_ack_fd[0] = pool.ack_write;
  send_frame(pool.stream_write, vintra_http::broadcast::encode_bus_frame(control('R', 0), id, ""));
  HTTPResponse r = text_response(200, "OK", "", "text/plain");
  r.streamed = true;
  r.stream_id = id;
  pool.put_response(0, std::move(r), false);
  pool.complete(0);
  loop.pump();
  ASSERT_NE(take_now(c.fd()).find("transfer-encoding: chunked"), std::string::npos);
}

// The same for a stream's acks: while a word (a slot-closed ack) waits for
// the worker's ack channel, acks of the slot's next stream wait behind it.
TEST(LoopChannels, StreamAcksWaitBehindTheServicesWordForTheirChannel) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  auto& st = *loop.st;
  Client c(loop.port);
  begin_stream(loop, *pool, c, 9);
  loop.service.word = off::encode_stream_ack(0, -1);
  loop.service.words_on = {pool->ack_write};
  loop.service.channels_waiting = {pool->ack_write};
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('D', 0), 9, "xyz"));
  for (int i = 0; i < 200 && (st.offload.pending_ack_slots != 0 || !loop.service.words_on.empty()); ++i)
    loop.pump(1);
  EXPECT_EQ(take_now(c.fd()), "3\r\nxyz\r\n");
  const std::vector<Bytes> got = datagrams_on(pool->ack_read);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], loop.service.word);
  EXPECT_EQ(got[1], off::encode_stream_ack(0, 3));
}

TEST(LoopChannels, LastChunkAndTerminatorGoInOneSendThenThePipelinedRequest) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  Client c(loop.port);
  // The next request arrives with the first: a byte sent later would close
  // the held slot.
  begin_stream(loop, *pool, c, 3, get("/next"));
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('D', 0), 3, "last"));
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('E', 0), 3, ""));
  loop.pump(1);
  std::string got = take_now(c.fd());
  EXPECT_EQ(got, "4\r\nlast\r\n0\r\n\r\n");
  EXPECT_EQ(loop.st->offload.stream_id[0], 0);
  EXPECT_EQ(loop.st->offload.stream_chunked[0], 0);
  // The pipelined request was parked for the worker next.
  loop.pump();
  EXPECT_EQ(job_slot(*pool), 0);
  loop.st->offload.in_flight = 0;
  loop.st->offload.parked[0] = 0;
}

// A stream's acknowledgements end with it: the bytes of its last pass (sent
// at once, or left to the write path) are acknowledged to nobody, nothing
// is left pending, and the slot's next stream starts with no credit it did
// not earn. Both ways a worker streams: a pool thread's own ack channel on
// a lane without any other (the default start), and an executor lane's.
TEST(LoopChannels, AStreamsAcksEndWithIt) {
  struct Case {
    const char* name;
    bool pool_thread;
    size_t last_bytes;
    int rcvbuf;
  };
  const Case cases[] = {
      {"pool thread, last bytes in one send", true, 5, 0},
      {"pool thread, last bytes through the write path", true, 60000, 4096},
      {"executor lane, last bytes in one send", false, 5, 0},
      {"executor lane, last bytes through the write path", false, 60000, 4096},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<OffloadPool> pool;
    int own[2] = {-1, -1};  // a pool thread's own ack channel: [0] the loop's end
    if (k.pool_thread) {
      pool = std::make_unique<OffloadPool>(16);
      pool->add_lane("");
      pool->enable_stream_channel();
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, own), 0);
    } else {
      pool = executor_pool(16);
    }
    const int worker_end = k.pool_thread ? own[1] : static_cast<int>(pool->ack_read);
    DrivenLoop loop(quiet(), pool.get());
    auto& st = *loop.st;
    Client c(loop.port, k.rcvbuf);
    // One streamed response on slot 0, as its worker starts it.
    auto begin = [&](int64_t id) {
      ASSERT_TRUE(c.send(get("/s")));
      loop.pump();
      ASSERT_EQ(job_slot(*pool), 0);
      pool->requests[0].reset();
      if (k.pool_thread) pool->slot_ack_fd[0] = own[0];
      send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('R', 0), id, ""));
      HTTPResponse r = text_response(200, "OK", "", "text/plain");
      r.streamed = true;
      r.stream_id = id;
      pool->put_response(0, std::move(r), false);
      pool->complete(0);
      std::string head = loop_test::read_until(loop, c.fd(), "\r\n\r\n");
      ASSERT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
    };
    begin(3);
    if (k.rcvbuf != 0) {
      // A small send buffer: the walk's send stays partial.
      int small = 4096;
      ::setsockopt(static_cast<int>(st.slot_fd[0]), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    send_frame(pool->stream_write,
               vintra_http::broadcast::encode_bus_frame(control('D', 0), 3, std::string(k.last_bytes, 'z')));
    send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('E', 0), 3, ""));
    loop.pump(1);
    if (k.rcvbuf != 0) {
      ASSERT_EQ(st.provision_pool[0].state, el::WRITING);
    }
    const std::string body = loop_test::read_until(loop, c.fd(), "\r\n0\r\n\r\n");
    ASSERT_TRUE(body.ends_with("z\r\n0\r\n\r\n")) << body.size();
    ASSERT_EQ(st.provision_pool[0].state, el::READING_HEADERS);
    loop.pump();
    EXPECT_EQ(st.offload.pending_ack_slots, 0);
    EXPECT_EQ(st.offload.pending_ack[0], 0);
    EXPECT_EQ(take_now(worker_end), "") << "an ack for a stream that has ended";
    // The next stream on the slot: credited with its own bytes only.
    begin(4);
    EXPECT_EQ(take_now(worker_end), "") << "the earlier stream's bytes credited to this one";
    send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('D', 0), 4, "bb"));
    EXPECT_EQ(loop_test::read_until(loop, c.fd(), "bb\r\n"), "2\r\nbb\r\n");
    loop.pump(1);
    const std::string ack = take_now(worker_end);
    EXPECT_EQ(Bytes(ack.begin(), ack.end()), off::encode_stream_ack(0, 2));
    pool->slot_ack_fd[0] = -1;
    for (int fd : own)
      if (fd >= 0) ::close(fd);
  }
}

// A stream whose queue refuses a chunk is aborted by the loop itself: the
// abort is recorded rather than sent on the completion channel (whose only
// reader is the loop), and the pass that read the chunk applies it.
TEST(LoopChannels, TheLoopsOwnAbortIsAppliedInTheSamePass) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  Client c(loop.port);
  begin_stream(loop, *pool, c, 7);
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('D', 0), 7, "queued"));
  const std::string big(70000, 'x');  // past the slot queue's 65536 bytes
  send_frame(pool->stream_write, vintra_http::broadcast::encode_bus_frame(control('D', 0), 7, big));
  loop.pump(1);
  // What was queued goes out as a chunk, and the connection closes with no
  // terminator.
  EXPECT_EQ(loop.st->slot_fd[0], -1);
  EXPECT_TRUE(pool->pending_aborts.empty());
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), "6\r\nqueued\r\n");
  EXPECT_TRUE(closed);
}

TEST(LoopChannels, HeartbeatsSkipWorkerStreamsAndBusySlots) {
  // One blocking-pool lane: only a slot with its own ack channel streams
  // through the pool.
  auto pool = std::make_unique<OffloadPool>(16);
  pool->add_lane("");
  pool->enable_stream_channel();
  pool->enable_base_stream_ack();
  pool->streaming = true;
  ServerConfig cfg = quiet();
  cfg.heartbeat_ms = 5;
  DrivenLoop loop(cfg, pool.get());
  Client streamed(loop.port);
  begin_stream(loop, *pool, streamed, 4, "", true);
  // A loop-held stream on the next slot.
  Client held(loop.port);
  // No thread serves the lane for a moment: this request runs on the loop.
  const int64_t submit = pool->submit_write;
  pool->submit_write = -1;
  ASSERT_TRUE(held.send(get("/events?ch=x")));
  loop.pump();
  pool->submit_write = submit;
  take_now(held.fd());
  ASSERT_EQ(loop.st->provision_pool[1].state, el::SSE_HELD);
  ASSERT_FALSE(pool->slot_channel_stream(1));
  ASSERT_TRUE(pool->slot_channel_stream(0));
  // While the slot is busy writing its timer fires and sends nothing.
  loop.st->provision_pool[1].state = el::WRITING;
  for (int i = 0; i < 10; ++i) loop.pump(1);
  EXPECT_EQ(take_now(held.fd()), "");
  loop.st->provision_pool[1].state = el::SSE_HELD;
  std::string beats;
  for (int i = 0; i < 200 && beats.size() < 26; ++i) {
    loop.pump(1);
    beats += take_now(held.fd());
  }
  EXPECT_EQ(beats.substr(0, 26), ": heartbeat\n\n: heartbeat\n\n");
  // The worker stream got none of them.
  EXPECT_EQ(take_now(streamed.fd()), "");
}

}  // namespace

namespace {

// The real backend's records, then records a test puts behind them in the
// same batch.
class InjectingBackend final : public vintra_http::event_loop_backend::EventLoopBackend {
 public:
  explicit InjectingBackend(vintra_http::event_loop_backend::EventLoopBackend& real) : real_(real) {}
  std::vector<vintra_http::c::kqueue::KEvent> extra;
  int64_t polls = 0;

  vintra_http::utils::Result<int64_t, vintra_http::utils::Error> poll(int64_t timeout_ms) override {
    polls += 1;
    auto n = real_.poll(timeout_ms);
    if (!n.ok()) return n;
    int64_t count = n.value();
    for (int64_t i = 0; i < count; ++i) events_[static_cast<size_t>(i)] = real_.events()[i];
    for (const auto& e : extra) events_[static_cast<size_t>(count++)] = e;
    extra.clear();
    return count;
  }
  void try_add_read(int64_t fd) override { real_.try_add_read(fd); }
  void try_add_write_oneshot(int64_t fd) override { real_.try_add_write_oneshot(fd); }
  void try_delete_read(int64_t fd) override { real_.try_delete_read(fd); }
  void try_add_timer(uint64_t ident, int64_t ms) override { real_.try_add_timer(ident, ms); }
  void try_delete_timer(uint64_t ident) override { real_.try_delete_timer(ident); }
  int64_t kq() const override { return real_.kq(); }
  const vintra_http::c::kqueue::KEvent* events() const override { return events_.data(); }

 private:
  vintra_http::event_loop_backend::EventLoopBackend& real_;
  std::array<vintra_http::c::kqueue::KEvent, 64> events_{};
};

// A body timer that fires in the batch that also completes the body is
// stale: the response goes out and the connection stays open.
TEST(LoopChannels, StaleBodyTimerInTheSameBatchIsIgnored) {
  ServerConfig cfg = quiet();
  cfg.body_timeout = 30;
  DrivenLoop loop(cfg, nullptr);
  InjectingBackend injecting(*loop.backend);
  Client c(loop.port);
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc"));
  loop.pump();
  ASSERT_EQ(loop.st->provision_pool[0].state, el::READING_BODY);
  const int64_t fd = loop.st->slot_fd[0];
  ASSERT_TRUE(c.send("def"));
  vintra_http::c::kqueue::KEvent timer{};
  timer.ident = el::BODY_TIMER_BASE + static_cast<uint64_t>(fd);
  timer.filter = vintra_http::c::kqueue::EVFILT_TIMER;
  injecting.extra.push_back(timer);
  auto n = injecting.poll(1000);
  ASSERT_TRUE(n.ok());
  ASSERT_GE(n.value(), 2);
  el::_run_pass(loop.service, injecting, *loop.st, n.value());
  EXPECT_EQ(loop.st->slot_fd[0], fd);
  EXPECT_EQ(loop.st->provision_pool[0].state, el::READING_HEADERS);
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("HTTP/1.1 200 OK\r\n")) << *r;
  EXPECT_TRUE(r->ends_with("loop:/up"));
  ASSERT_TRUE(c.send(get("/again")));
  loop.pump();
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with("loop:/again"));
}

// The first read happens at accept, without waiting for readiness: one pass
// that sees only the listener answers a request that came with the connection.
TEST(LoopChannels, FirstReadRightAfterAccept) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  pool->slot_ack_fd[0] = 12345;  // left by an earlier connection of the slot
  // No thread serves the lane: the loop answers.
  const int64_t submit = pool->submit_write;
  pool->submit_write = -1;
  Client c(loop.port);
  ASSERT_TRUE(c.send(get("/first")));
  auto n = loop.backend->poll(1000);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n.value(), 1);
  ASSERT_EQ(static_cast<int64_t>(loop.backend->events()[0].ident), loop.st->listen_fd);
  el::_run_pass(loop.service, *loop.backend, *loop.st, n.value());
  std::string got = take_now(c.fd());
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("loop:/first")) << got;
  // A connection that sends nothing yet: its slot starts with no stream ack channel.
  pool->slot_ack_fd[1] = 12345;
  Client idle(loop.port);
  loop.pump(1);
  ASSERT_NE(loop.st->slot_fd[1], -1);
  EXPECT_EQ(pool->slot_ack_fd[1], -1);
  pool->submit_write = submit;
}

// A worker's answer that arrives during the drain goes out saying close,
// its write side is shut in the same turn, and the client's close ends the
// drain.
TEST(LoopChannels, DrainSendsACompletionAndClosesInTheSameTurn) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  Client c(loop.port);
  ASSERT_TRUE(c.send(get("/w")));
  loop.pump();
  ASSERT_EQ(job_slot(*pool), 0);
  pool->requests[0].reset();
  pool->put_response(0, text_response(200, "OK", "done"), false);
  pool->complete(0);
  bool closed = false;
  std::string got;
  std::thread client([&] {
    got = c.read_to_close(&closed);
    c.close();
  });
  el::_run_shutdown(loop.service, *loop.backend, *loop.st);
  client.join();
  EXPECT_EQ(loop.st->slot_fd[0], -1);
  EXPECT_EQ(loop.st->offload.in_flight, 0);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("\r\nconnection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
}

// A completion during the drain answers its request and closes: the
// request pipelined behind it is neither read nor dispatched.
TEST(LoopChannels, DrainCompletionDoesNotDispatchThePipelinedRequest) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  Client c(loop.port);
  ASSERT_TRUE(c.send(get("/w") + get("/next")));
  loop.pump();
  ASSERT_EQ(job_slot(*pool), 0);
  ASSERT_FALSE(loop.st->provision_pool[0].buffer.empty());  // the pipelined request waits
  pool->requests[0].reset();
  pool->put_response(0, text_response(200, "OK", "done"), false);
  pool->complete(0);
  el::_run_shutdown(loop.service, *loop.backend, *loop.st);
  EXPECT_EQ(loop.st->slot_fd[0], -1);
  EXPECT_EQ(loop.st->offload.in_flight, 0);
  EXPECT_EQ(job_slot(*pool), -100 - (-1));  // nothing more was handed over
  bool closed = false;
  std::string got = c.read_to_close(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
}

// Bytes that arrive while a slot's request is with a worker stay in the
// socket, and they must not wake every wait meanwhile.
TEST(LoopChannels, ParkedSlotStopsWakingTheWait) {
  auto pool = executor_pool(16);
  DrivenLoop loop(quiet(), pool.get());
  Client c(loop.port);
  loop.pump();  // accepted with nothing to read: read interest is registered
  ASSERT_EQ(loop.st->read_registered[0], 1);
  ASSERT_TRUE(c.send(get("/w")));
  loop.pump();
  ASSERT_EQ(job_slot(*pool), 0);
  ASSERT_TRUE(c.send(get("/next")));
  loop.pump(2);
  auto n = loop.backend->poll(50);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0);
  // The answer goes out, then the waiting request is read and handed over.
  pool->requests[0].reset();
  pool->put_response(0, text_response(200, "OK", "first"), false);
  pool->complete(0);
  loop.pump();
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with("first"));
  EXPECT_EQ(job_slot(*pool), 0);
  loop.st->offload.in_flight = 0;
  loop.st->offload.parked[0] = 0;
}

}  // namespace
