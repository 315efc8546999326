// The per-lane list of requests that wait for a worker lane, on its own and
// inside a loop driven pass by pass: arrival order, hand-over when a
// completion frees a place or the channel drains, and a client that leaves.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel_harness.hpp"
#include "driven_loop.hpp"
#include "vintra_http/offload/waiting.hpp"

namespace {

using namespace channel_test;
using loop_test::get;
using loop_test::take_now;
namespace el = vintra_http::event_loop;
namespace off = vintra_http::offload;
using off::WaitingList;

std::vector<int64_t> drain(WaitingList& w, int64_t lane) {
  std::vector<int64_t> out;
  for (int64_t s; (s = w.pop_front(lane)) != -1;) out.push_back(s);
  return out;
}

TEST(WaitingList, EachLaneKeepsArrivalOrder) {
  WaitingList w(16);
  w.push_back(0, 5);
  w.push_back(2, 7);
  w.push_back(0, 3);
  w.push_back(-1, 9);  // a negative lane is lane 0
  w.push_back(2, 1);
  EXPECT_EQ(w.total(), 5);
  EXPECT_EQ(w.size(0), 3);
  EXPECT_EQ(w.size(1), 0);
  EXPECT_EQ(w.lane_of(7), 2);
  EXPECT_EQ(w.front(2), 7);
  EXPECT_EQ(drain(w, 0), (std::vector<int64_t>{5, 3, 9}));
  EXPECT_EQ(drain(w, 2), (std::vector<int64_t>{7, 1}));
  EXPECT_EQ(w.total(), 0);
  EXPECT_EQ(w.pop_front(0), -1);
  EXPECT_EQ(w.front(5), -1);  // a lane never seen
}

TEST(WaitingList, HeadPushesGoFirstAndASlotWaitsOnce) {
  WaitingList w(8);
  w.push_back(1, 4);
  w.push_back(1, 5);
  // Two slots a full channel sent back, pushed in reverse to keep their order.
  w.push_front(1, 2);
  w.push_front(1, 6);
  w.push_back(1, 4);   // already waiting: stays where it is
  w.push_front(0, 5);  // likewise, even on another lane
  w.push_back(1, 8);   // outside the table: ignored
  w.push_back(1, -1);
  EXPECT_EQ(w.total(), 4);
  EXPECT_EQ(drain(w, 1), (std::vector<int64_t>{6, 2, 4, 5}));
  // Pushing at the head of an empty lane makes it the tail too.
  w.push_front(3, 1);
  w.push_back(3, 0);
  EXPECT_EQ(drain(w, 3), (std::vector<int64_t>{1, 0}));
}

TEST(WaitingList, RemoveTakesASlotFromAnywhere) {
  WaitingList w(8);
  for (int64_t s : {0, 1, 2, 3, 4}) w.push_back(0, s);
  EXPECT_TRUE(w.remove(2));  // middle
  EXPECT_TRUE(w.remove(0));  // head
  EXPECT_TRUE(w.remove(4));  // tail
  EXPECT_FALSE(w.remove(4));
  EXPECT_FALSE(w.remove(7));
  EXPECT_FALSE(w.remove(-3));
  EXPECT_FALSE(w.contains(2));
  EXPECT_EQ(w.lane_of(2), -1);
  EXPECT_EQ(w.total(), 2);
  w.push_back(0, 2);  // a removed slot can wait again, at the tail
  EXPECT_EQ(drain(w, 0), (std::vector<int64_t>{1, 3, 2}));
  // Emptied by removals alone, a lane takes new slots normally.
  w.push_back(0, 6);
  EXPECT_TRUE(w.remove(6));
  w.push_back(0, 5);
  EXPECT_EQ(drain(w, 0), (std::vector<int64_t>{5}));
}

// ---- inside the loop ---------------------------------------------------------

class DrivenLoop : public loop_test::DrivenLoop<ChannelService> {
 public:
  DrivenLoop(ServerConfig cfg, OffloadPool* pool) : loop_test::DrivenLoop<ChannelService>(cfg, pool) {
    service.pool = pool;
  }
};

// Every job datagram waiting on lane 0, as slots in order.
std::vector<int64_t> jobs(OffloadPool& pool) {
  std::vector<int64_t> slots;
  Bytes d(4200);
  ssize_t n;
  while ((n = ::recv(static_cast<int>(pool.submit_read), d.data(), d.size(), MSG_DONTWAIT)) > 0) {
    auto job = off::decode_submit(d.data(), static_cast<size_t>(n));
    if (job.kind == off::SubmitKind::Job || job.kind == off::SubmitKind::Batch)
      slots.insert(slots.end(), job.slots.begin(), job.slots.end());
  }
  return slots;
}

// Fills lane 0's channel with datagrams no worker would take as jobs.
void fill_channel(OffloadPool& pool) {
  Bytes junk(4097, 1);
  while (::send(static_cast<int>(pool.submit_write), junk.data(), junk.size(), MSG_DONTWAIT) >= 0) {
  }
}

// A worker's answer for a slot it took.
void answer(OffloadPool& pool, int64_t slot, const std::string& body) {
  pool.requests[static_cast<size_t>(slot)].reset();
  pool.put_response(slot, text_response(200, "OK", body), false);
  pool.complete(slot);
}

TEST(LoopWaiting, AFullBlockingLaneHandsOverOnCompletionInArrivalOrder) {
  OffloadPool pool(16);  // no ack channel: a blocking-pool lane
  DrivenLoop loop(loop_test::quiet_config(), &pool);
  auto& st = *loop.st;
  auto a = loop.open();
  ASSERT_TRUE(a.client.send(get("/a")));
  loop.pump();
  ASSERT_EQ(jobs(pool), (std::vector<int64_t>{a.slot}));
  // As if the rest of the lane's places were taken too.
  st.offload.lane_in_flight[0] = off::kBlockingLaneCap;
  auto b = loop.open();
  auto c = loop.open();
  ASSERT_TRUE(b.client.send(get("/b")));
  loop.pump();
  ASSERT_TRUE(c.client.send(get("/c")));
  loop.pump();
  EXPECT_EQ(jobs(pool), std::vector<int64_t>{});
  EXPECT_EQ(st.offload.parked[b.slot], off::kWaiting);
  EXPECT_EQ(st.offload.waiting.size(0), 2);
  EXPECT_EQ(take_now(b.client.fd()), "");  // not run on the loop either
  EXPECT_EQ(st.idle_deadline_ns[b.slot], 0);
  // One completion frees one place: the oldest waiting request takes it.
  answer(pool, a.slot, "A");
  loop.pump();
  EXPECT_TRUE(a.client.response()->ends_with("\r\n\r\nA"));
  EXPECT_EQ(jobs(pool), (std::vector<int64_t>{b.slot}));
  EXPECT_EQ(st.offload.parked[b.slot], off::kWithWorker);
  EXPECT_EQ(st.offload.parked[c.slot], off::kWaiting);
  answer(pool, b.slot, "B");
  loop.pump();
  EXPECT_TRUE(b.client.response()->ends_with("\r\n\r\nB"));
  EXPECT_EQ(jobs(pool), (std::vector<int64_t>{c.slot}));
  EXPECT_EQ(st.offload.waiting.total(), 0);
  answer(pool, c.slot, "C");
  loop.pump();
  EXPECT_TRUE(c.client.response()->ends_with("\r\n\r\nC"));
  EXPECT_EQ(st.offload.in_flight, 0);
  EXPECT_EQ(st.offload.lane_in_flight[0], off::kBlockingLaneCap - 1);
  st.offload.lane_in_flight[0] = 0;
}

TEST(LoopWaiting, AFullChannelHandsOverOnceItDrains) {
  for (const bool executor : {false, true}) {
    SCOPED_TRACE(executor ? "executor lane" : "blocking lane");
    auto pool = executor ? executor_pool(16) : std::make_unique<OffloadPool>(16);
    DrivenLoop loop(loop_test::quiet_config(), pool.get());
    auto& st = *loop.st;
    fill_channel(*pool);
    auto a = loop.open();
    auto b = loop.open();
    ASSERT_TRUE(a.client.send(get("/a")));
    loop.pump();
    ASSERT_TRUE(b.client.send(get("/b")));
    loop.pump();
    EXPECT_EQ(st.offload.parked[a.slot], off::kWaiting);
    EXPECT_EQ(st.offload.parked[b.slot], off::kWaiting);
    EXPECT_EQ(st.offload.in_flight, 0);
    EXPECT_EQ(st.offload.queued, 0);
    EXPECT_EQ(take_now(a.client.fd()), "");
    EXPECT_EQ(jobs(*pool), std::vector<int64_t>{});  // only the junk was there
    // The channel has room again: the next pass hands both over, in order.
    loop.pump(1);
    EXPECT_EQ(jobs(*pool), (std::vector<int64_t>{a.slot, b.slot}));
    EXPECT_EQ(st.offload.in_flight, 2);
    EXPECT_EQ(st.offload.waiting.total(), 0);
    answer(*pool, a.slot, "A");
    answer(*pool, b.slot, "B");
    loop.pump();
    EXPECT_TRUE(a.client.response()->ends_with("\r\n\r\nA"));
    EXPECT_TRUE(b.client.response()->ends_with("\r\n\r\nB"));
  }
}

TEST(LoopWaiting, AClientThatLeavesWhileWaitingIsDroppedAtOnce) {
  OffloadPool pool(16);
  DrivenLoop loop(loop_test::quiet_config(), &pool);
  auto& st = *loop.st;
  fill_channel(pool);
  auto a = loop.open();
  auto b = loop.open();
  // Bytes pipelined behind the waiting request stay in the socket and do
  // not keep waking the loop.
  ASSERT_TRUE(a.client.send(get("/a") + get("/a2")));
  ASSERT_TRUE(b.client.send(get("/b")));
  loop.pump();
  ASSERT_EQ(st.offload.waiting.total(), 2);
  ASSERT_TRUE(a.client.send("x"));
  loop.pump();
  auto n = loop.backend->poll(50);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0);
  a.client.close();
  loop.pump();
  EXPECT_EQ(st.slot_fd[a.slot], -1);
  EXPECT_FALSE(pool.requests[static_cast<size_t>(a.slot)].has_value());
  EXPECT_EQ(st.offload.parked[a.slot], 0);
  EXPECT_EQ(st.offload.waiting.total(), 1);
  // Only the client still there reaches a worker once the channel drains.
  EXPECT_EQ(jobs(pool), std::vector<int64_t>{});
  loop.pump(1);
  EXPECT_EQ(jobs(pool), (std::vector<int64_t>{b.slot}));
  // The freed slot serves a new connection.
  auto c = loop.open();
  EXPECT_EQ(c.slot, a.slot);
}

// A request with its worker: pipelined bytes stay in the socket, and only an
// executor lane, whose task may be awaiting it, hears of the client's close.
TEST(LoopWithWorker, AClientThatLeavesIsNamedToAnExecutorLaneOnly) {
  for (const bool executor : {true, false}) {
    SCOPED_TRACE(executor ? "executor lane" : "blocking lane");
    auto pool = executor ? executor_pool(16) : std::make_unique<OffloadPool>(16);
    DrivenLoop loop(loop_test::quiet_config(), pool.get());
    auto& st = *loop.st;
    auto a = loop.open();  // read straight after its accept
    auto b = loop.open();
    ASSERT_TRUE(a.client.send(get("/a")));
    ASSERT_TRUE(b.client.send(get("/b")));
    loop.pump();
    ASSERT_EQ(jobs(*pool), (std::vector<int64_t>{a.slot, b.slot}));
    ASSERT_TRUE(b.client.send("GET /b2"));
    loop.pump();
    auto n = loop.backend->poll(50);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 0);
    a.client.close();
    b.client.close();
    loop.pump();
    const std::vector<std::pair<int64_t, int64_t>> told =
        executor ? std::vector<std::pair<int64_t, int64_t>>{{a.slot, 0}, {b.slot, 0}}
                 : std::vector<std::pair<int64_t, int64_t>>{};
    EXPECT_EQ(loop.service.clients_gone, told);
    // The slots stay with their worker until it answers, with or without a
    // response.
    EXPECT_EQ(st.offload.parked[a.slot], off::kWithWorker);
    EXPECT_NE(st.slot_fd[a.slot], -1);
    answer(*pool, a.slot, "A");
    pool->requests[static_cast<size_t>(b.slot)].reset();
    pool->complete(b.slot);
    loop.pump();
    EXPECT_EQ(st.slot_fd[a.slot], -1);
    EXPECT_EQ(st.slot_fd[b.slot], -1);
    EXPECT_EQ(st.offload.in_flight, 0);
  }
}

// A client that sent its request and left at once: the request and the
// close are read together, before the hand-over. The task still hears of it.
TEST(LoopWithWorker, AClientThatLeftBeforeTheHandOverIsNamedToo) {
  auto pool = executor_pool(16);
  DrivenLoop loop(loop_test::quiet_config(), pool.get());
  auto a = loop.open();
  ASSERT_TRUE(a.client.send(get("/a")));
  a.client.close();
  for (int i = 0; i < 200 && loop.service.clients_gone.empty(); ++i) loop.pump(1);
  EXPECT_EQ(jobs(*pool), std::vector<int64_t>{a.slot});
  EXPECT_EQ(loop.service.clients_gone, (std::vector<std::pair<int64_t, int64_t>>{{a.slot, 0}}));
  answer(*pool, a.slot, "A");
  loop.pump();
  EXPECT_EQ(loop.st->slot_fd[a.slot], -1);
}

TEST(LoopWaiting, TheIdleSweepLeavesAWaitingRequest) {
  ServerConfig cfg = loop_test::quiet_config();
  cfg.idle_timeout = 1;
  OffloadPool pool(16);
  DrivenLoop loop(cfg, &pool);
  fill_channel(pool);
  auto a = loop.open();
  ASSERT_TRUE(a.client.send(get("/a")));
  loop.pump();
  ASSERT_EQ(loop.st->offload.parked[a.slot], off::kWaiting);
  // Back-date the last sweep and the slot's idle clock: the sweep runs now.
  loop.st->last_sweep_ns -= 3'000'000'000;
  loop.st->idle_deadline_ns[a.slot] = 1;
  loop.pump(1);
  EXPECT_NE(loop.st->slot_fd[a.slot], -1);
  EXPECT_EQ(loop.st->offload.parked[a.slot], off::kWaiting);
}

TEST(LoopWaiting, LanesWithoutThreadsRunOnTheLoopAndADownLaneAnswers503) {
  OffloadPool pool(16);
  pool.add_lane("/a");
  pool.add_lane("/b");
  pool.add_lane("/c");
  // /b: no thread reads the lane; /c: none of its threads could start.
  ::close(static_cast<int>(pool.lane_submit_write[0]));
  pool.lane_submit_write[0] = -1;
  pool.set_lane_down(2);
  DrivenLoop loop(loop_test::quiet_config(), &pool);
  auto a = loop.open();
  ASSERT_TRUE(a.client.send(get("/b/x")));
  loop.pump();
  auto r = a.client.response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with("loop:/b/x")) << *r;
  ASSERT_TRUE(a.client.send(get("/c/y")));
  loop.pump();
  r = a.client.response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *r;
  EXPECT_NE(r->find("content-type: application/json"), std::string::npos);
  EXPECT_TRUE(r->ends_with("\r\n\r\n{\"error\":\"no worker thread could load the application for this path\"}")) << *r;
  // Lane 0 is served: its request goes to the channel.
  ASSERT_TRUE(a.client.send(get("/a/z")));
  loop.pump();
  EXPECT_EQ(jobs(pool), (std::vector<int64_t>{a.slot}));
}

}  // namespace
