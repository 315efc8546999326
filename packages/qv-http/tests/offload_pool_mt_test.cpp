// The offload pool over its real channels, with worker threads that take
// jobs from the store and complete them; and the loop's submit batching.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vintra_http/offload.hpp"
#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/pool.hpp"
#include "vintra_http/utils/error.hpp"

namespace {

using namespace vintra_http::offload;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;
using B = std::vector<uint8_t>;

// A 200 response whose body is the given text; the worker uses it to send back the path it took
// from the request store.
HTTPResponse reply(const std::string& body) {
  return HTTPResponse(B(body.begin(), body.end()), vintra_http::header::Headers(),
                      vintra_http::cookie::response_cookie_jar::ResponseCookieJar(), 200, "OK", "HTTP/1.1");
}

// A GET request with only its path set, which is all the worker reads back.
HTTPRequest request_for(const std::string& path) {
  vintra_http::uri::URI uri;
  uri.path = path;
  return HTTPRequest(std::move(uri), vintra_http::header::Headers(),
                     vintra_http::cookie::request_cookie_jar::RequestCookieJar(), "GET", "HTTP/1.1", {});
}

// One blocking receive on a worker end; empty on error.
B recv_one(int64_t fd, size_t cap = 65546) {
  B buf(cap);
  ssize_t n = ::recv(static_cast<int>(fd), buf.data(), cap, 0);
  if (n < 0) return {};
  // Shrunk to the received length so a datagram compares equal to the encoder's bytes.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Non-blocking receive; nullopt when nothing is waiting.
std::optional<B> try_recv(int64_t fd) {
  B buf(65546);
  ssize_t n = ::recv(static_cast<int>(fd), buf.data(), buf.size(), MSG_DONTWAIT);
  // Any failure, EAGAIN on an empty channel included, comes back as nullopt.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Reads any int socket option, SO_RCVBUF as well as SO_SNDBUF; gives 0 if getsockopt fails, since
// v starts at zero.
int sndbuf(int64_t fd, int opt) {
  int v = 0;
  socklen_t l = sizeof v;
  ::getsockopt(static_cast<int>(fd), SOL_SOCKET, opt, &v, &l);
  return v;
}

// Fills a datagram channel until a non-blocking send refuses.
void fill(int64_t fd) {
  B junk(4097, 0x55);  // no reader takes this length for anything
  // Stops at the first refused send, normally EAGAIN once the buffer is full; MSG_NOSIGNAL keeps a
  // failing send from raising SIGPIPE.
  while (::send(static_cast<int>(fd), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
  }
}

TEST(OffloadPool, DisabledPoolMakesNoChannel) {
  // With zero slots every descriptor stays -1 and the operations below refuse, though the request
  // store still has one entry.
  OffloadPool pool(0);
  EXPECT_EQ(pool.n_slots, 0);
  EXPECT_EQ(pool.requests.size(), 1u);
  for (int64_t fd : {pool.submit_read, pool.submit_write, pool.completion_read, pool.completion_write,
                     pool.stream_read, pool.stream_write, pool.ack_read, pool.ack_write})
    EXPECT_EQ(fd, -1);
  for (int64_t lane : {-1, 0, 1, 5}) EXPECT_FALSE(pool.lane_is_executor(lane));
  for (int64_t slot : {-1, 0, 3}) EXPECT_FALSE(pool.slot_channel_stream(slot));
  EXPECT_FALSE(pool.submit(0, "/"));
  EXPECT_TRUE(pool.drain_completions().empty());
}

TEST(OffloadPool, ChannelsHaveTheirBuffersAndBlockingModes) {
  OffloadPool pool(8);
  pool.enable_stream_channel();
  pool.enable_base_stream_ack();
  for (int64_t fd : {pool.submit_read, pool.submit_write, pool.completion_read, pool.completion_write,
                     pool.stream_read, pool.stream_write, pool.ack_read, pool.ack_write}) {
    ASSERT_GE(fd, 0);
    EXPECT_GE(sndbuf(fd, SO_SNDBUF), 262144);
    EXPECT_GE(sndbuf(fd, SO_RCVBUF), 262144);
  }
  auto nb = [](int64_t fd) { return (::fcntl(static_cast<int>(fd), F_GETFL) & O_NONBLOCK) != 0; };
  // The loop's ends, submit_write and completion_read, never block; the worker's ends, submit_read
  // and completion_write, do; all four stream and ack ends are non-blocking.
  EXPECT_TRUE(nb(pool.submit_write));
  EXPECT_FALSE(nb(pool.submit_read));
  EXPECT_TRUE(nb(pool.completion_read));
  EXPECT_FALSE(nb(pool.completion_write));
  EXPECT_TRUE(nb(pool.stream_read) && nb(pool.stream_write) && nb(pool.ack_read) && nb(pool.ack_write));
}

TEST(OffloadPool, LanesAndExecutorRules) {
  OffloadPool pool(4);
  EXPECT_FALSE(pool.lane_is_executor(0));
  pool.enable_base_stream_ack();
  // No lane: every lane number counts as executor once the base ack exists.
  for (int64_t lane : {0, 1, 7}) EXPECT_TRUE(pool.lane_is_executor(lane));
  // Lanes are numbered in the order they are added: "" is 0, "/api" is 1, "/ws" is 2.
  pool.add_lane("");
  pool.add_lane("/api");
  pool.add_lane("/ws");
  EXPECT_EQ(pool.submit_write_fd(0), pool.submit_write);
  // Lane 2 writes through lane_submit_write[1], a negative lane reads from the base channel, and
  // lanes past the last give -1.
  EXPECT_EQ(pool.submit_write_fd(2), pool.lane_submit_write[1]);
  EXPECT_EQ(pool.submit_read_fd(-3), pool.submit_read);
  EXPECT_FALSE(pool.lane_is_executor(2));
  pool.enable_stream_ack(2);
  EXPECT_TRUE(pool.lane_is_executor(2));
  EXPECT_FALSE(pool.lane_is_executor(1));
  EXPECT_FALSE(pool.lane_is_executor(3));  // beyond the lanes
  EXPECT_EQ(pool.submit_write_fd(3), -1);
  EXPECT_EQ(pool.submit_read_fd(9), -1);
  EXPECT_THROW(pool.enable_stream_ack(3), vintra_http::utils::Error);
  // lane_ack_read is indexed by the lane itself; lane 1, without its own ack channel, falls back
  // to the base ack_read.
  EXPECT_EQ(pool.ack_read_fd(2), pool.lane_ack_read[2]);
  EXPECT_EQ(pool.ack_read_fd(1), pool.ack_read);
  // Without a stream channel no slot streams through it.
  EXPECT_FALSE(pool.slot_channel_stream(0));
  pool.enable_stream_channel();
  // "/ws/chat" lands on lane 2, whose stream ack makes it an executor lane, so the slot streams
  // through the channel.
  ASSERT_TRUE(pool.submit(1, "/ws/chat"));
  EXPECT_EQ(pool.slot_lane[1], 2);
  EXPECT_TRUE(pool.slot_channel_stream(1));
  ASSERT_TRUE(pool.submit(2, "/apix"));  // under no prefix but the empty one
  EXPECT_EQ(pool.slot_lane[2], 0);
  EXPECT_FALSE(pool.slot_channel_stream(2));
  pool.slot_ack_fd[2] = pool.ack_write;  // a pool thread's private ack channel
  // A private ack descriptor marks the slot as streaming even on lane 0, which has no ack of its
  // own.
  EXPECT_TRUE(pool.slot_channel_stream(2));
  pool.slot_ack_fd[2] = -1;
  // Each submit went out as a single eight-byte job, slot 1 on lane 2's channel and slot 2 on the
  // base one.
  EXPECT_EQ(recv_one(pool.submit_read_fd(2)), encode_job(1));
  EXPECT_EQ(recv_one(pool.submit_read_fd(0)), encode_job(2));
}

// The lane record belongs to one request: a slot's request the loop answers
// itself (before any hand-over, or after clear_slot_lane) streams through
// no channel, even where lane 0 is an executor's.
TEST(OffloadPool, ASlotWithoutALaneStreamsThroughNoChannel) {
  // Both setups make lane 0 an executor, by the base ack alone or by enable_stream_ack(0) once
  // lanes exist.
  for (const bool lanes : {false, true}) {
    SCOPED_TRACE(lanes ? "an executor's mount listed first" : "one executor, no mounts");
    OffloadPool pool(4);
    if (lanes) {
      pool.add_lane("/a");
      pool.add_lane("/w");
    }
    pool.enable_stream_channel();
    pool.enable_base_stream_ack();
    if (lanes) pool.enable_stream_ack(0);
    ASSERT_TRUE(pool.lane_is_executor(0));
    // Slots never submitted carry no lane record, so lane 0 being an executor does not make them
    // stream.
    for (int64_t slot : {0, 3}) EXPECT_FALSE(pool.slot_channel_stream(slot)) << slot;
    ASSERT_TRUE(pool.submit(3, "/a/x"));
    EXPECT_TRUE(pool.slot_channel_stream(3));
    pool.clear_slot_lane(3);
    EXPECT_FALSE(pool.slot_channel_stream(3));
    // A pool thread's own ack channel still marks its stream, lane or not.
    pool.slot_ack_fd[3] = pool.ack_write;
    EXPECT_TRUE(pool.slot_channel_stream(3));
    pool.slot_ack_fd[3] = -1;
    pool.clear_slot_lane(-1);  // out of the table: nothing to clear
    pool.clear_slot_lane(99);
    // The job still went out on the base channel; clearing the lane record does not take it back.
    EXPECT_EQ(recv_one(pool.submit_read), encode_job(3));
  }
}

TEST(OffloadPool, OneLaneNeverConsultsThePrefixes) {
  OffloadPool pool(4);
  pool.add_lane("/only");
  // With a single lane the path is not matched, so "/elsewhere" still goes to lane 0.
  ASSERT_TRUE(pool.submit(3, "/elsewhere"));
  EXPECT_EQ(pool.slot_lane[3], 0);
  EXPECT_EQ(recv_one(pool.submit_read), encode_job(3));
}

TEST(OffloadPool, AckStreamPicksSlotThenLaneThenBase) {
  OffloadPool pool(4);
  pool.add_lane("");
  pool.add_lane("/x");
  pool.enable_base_stream_ack();
  pool.enable_stream_ack(1);
  // Slot 0 is under "/x" and so on lane 1, which has its own ack channel; slot 1 is on lane 0 and
  // acks through the base channel.
  ASSERT_TRUE(pool.submit(0, "/x/1"));
  ASSERT_TRUE(pool.submit(1, "/"));
  ASSERT_TRUE(pool.ack_stream(0, 100));
  EXPECT_EQ(try_recv(pool.lane_ack_read[1]), encode_stream_ack(0, 100));
  ASSERT_TRUE(pool.ack_stream(1, 5));
  EXPECT_EQ(try_recv(pool.ack_read), encode_stream_ack(1, 5));
  // A private descriptor wins over the lane's own channel.
  int pair[2];
  // A datagram pair stands in for a pool thread's private ack channel; acks are written to
  // pair[1].
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  pool.slot_ack_fd[0] = pair[1];
  ASSERT_TRUE(pool.ack_stream(0, 7));
  EXPECT_EQ(try_recv(pair[0]), encode_stream_ack(0, 7));
  EXPECT_FALSE(try_recv(pool.lane_ack_read[1]).has_value());
  // Reset before the pair is closed so the pool holds no descriptor that is about to close.
  pool.slot_ack_fd[0] = -1;
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(OffloadPool, SubmitOnAFullChannelFailsAtOnce) {
  OffloadPool pool(4);
  // submit_write is non-blocking, so a full channel makes submit fail at once instead of waiting.
  fill(pool.submit_write);
  EXPECT_FALSE(pool.submit(0, "/"));
}

TEST(OffloadPool, StopSendsPillsAndTheBaseEndClosesOnlyWhenAsked) {
  OffloadPool pool(4);
  // stop returns how many pills it placed; each is eight 0xFF bytes on the base submit channel.
  EXPECT_EQ(pool.stop(2, 0), 2);
  EXPECT_EQ(recv_one(pool.submit_read), B(8, 0xFF));
  EXPECT_EQ(recv_one(pool.submit_read), B(8, 0xFF));
  // Threads that may still send on the base channel have not been joined yet.
  EXPECT_GE(pool.submit_write, 0);
  pool.close_base_submit();
  EXPECT_EQ(pool.submit_write, -1);
  // Once the base write end is -1, submit refuses and stop places no pill.
  EXPECT_FALSE(pool.submit(1, "/"));
  EXPECT_EQ(pool.stop(1, 0), 0);
}

TEST(OffloadPoolThreads, APillThatDoesNotFitIsRetriedUntilAReaderMakesRoom) {
  OffloadPool pool(4);
  // The channel is full before stop runs, so its pill cannot go out until the reader below makes
  // room.
  fill(pool.submit_write);
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> placed{-1};
  std::thread stopper([&] {
    placed = pool.stop(1, 0);
    stopped = true;
  });
  // A worker that gets to the channel a little later drains it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<uint8_t> buf(65536);
  bool saw_pill = false;
  // Reads past the 4097-byte junk datagrams until the eight-byte pill arrives; each read frees
  // room that stop's retries can use.
  while (!saw_pill) {
    const ssize_t n = ::recv(static_cast<int>(pool.submit_read), buf.data(), buf.size(), 0);
    ASSERT_GE(n, 0);
    saw_pill = n == 8 && B(buf.begin(), buf.begin() + 8) == B(8, 0xFF);
  }
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(placed.load(), 1);
}

TEST(OffloadPool, APillOnAChannelNobodyDrainsGivesUpWithinItsBound) {
  OffloadPool pool(4);
  fill(pool.submit_write);
  auto t0 = std::chrono::steady_clock::now();
  // With no reader, stop gives up and reports no pill placed; the ten-second check bounds how long
  // its retries take.
  EXPECT_EQ(pool.stop(3, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(OffloadPool, DrainCompletionsSkipsMalformedAndRecordsAborts) {
  OffloadPool pool(16);
  auto send = [&](const B& d) {
    ASSERT_EQ(::send(static_cast<int>(pool.completion_write), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  };
  B other = encode_abort(9, 9);
  other[0] = 0x07;
  send(encode_completion({3, 7}));
  send(B(12, 0));
  send(encode_abort(5, 42));
  send(other);
  send(B(2056, 0));  // longer than the receive buffer: not read as 256 slots
  send(encode_completion({1}));
  // Only the 16-byte completion and the eight-byte one yield slots; the 12-byte datagram, the
  // 17-byte one led by 0x07 and the oversized one are skipped.
  EXPECT_EQ(pool.drain_completions(), (std::vector<int64_t>{3, 7, 1}));
  // The abort's two fields go to pending_aborts in order, never to the returned slots.
  EXPECT_EQ(pool.pending_aborts, (std::vector<int64_t>{5, 42}));
  EXPECT_TRUE(pool.drain_completions().empty());
  // An empty list still counts as sent, and the next drain finds nothing.
  EXPECT_TRUE(pool.complete_many({}));
  EXPECT_TRUE(pool.drain_completions().empty());
}

// A worker thread of the kind a blocking pool runs: takes each job's request
// out of the store, answers, completes. Stops at the poison pill.
void worker(OffloadPool& pool, bool reverse_pairs) {
  std::vector<int64_t> held;
  for (;;) {
    // recv_one returns empty on error, which decodes as Invalid and ends the worker like a pill.
    B d = recv_one(pool.submit_read);
    SubmitDatagram job = decode_submit(d.data(), d.size());
    if (job.kind == SubmitKind::Pill || job.kind == SubmitKind::Invalid) break;
    for (int64_t slot : job.slots) {
      std::optional<HTTPRequest>& req = pool.requests[static_cast<size_t>(slot)];
      std::string path = req ? req->uri.path : "<none>";
      // The request is taken out of the store, which check_answers later confirms.
      req.reset();
      // The raised flag is set only for "/raise", which run_round gives to slot 2.
      pool.put_response(slot, reply("answer " + path), path == "/raise");
      if (!reverse_pairs) {
        pool.complete(slot);
        continue;
      }
      held.push_back(slot);
      // Each pair goes out as one completion datagram with the later slot first, so slots 0 and 1
      // arrive as 1, 0.
      if (held.size() == 2) {
        pool.complete_many({held[1], held[0]});  // out of order
        held.clear();
      }
    }
  }
  // A slot left unpaired when the pill arrives is completed on its own.
  if (!held.empty()) pool.complete_many(held);
}

// The loop's side: store, submit, and collect until every slot came back.
std::vector<int64_t> run_round(OffloadPool& pool, int64_t n) {
  // Each request is stored before its submit so the worker finds it; with no lanes every path goes
  // to the base channel.
  for (int64_t slot = 0; slot < n; ++slot) {
    pool.requests[static_cast<size_t>(slot)] = request_for(slot == 2 ? "/raise" : "/p" + std::to_string(slot));
    EXPECT_TRUE(pool.submit(slot, "/"));
  }
  std::vector<int64_t> order;
  // Waits up to a second per poll, then drains without blocking; the loop ends once n completions,
  // repeats included, have come back.
  while (static_cast<int64_t>(order.size()) < n) {
    pollfd pfd{static_cast<int>(pool.completion_read), POLLIN, 0};
    ::poll(&pfd, 1, 1000);
    for (int64_t s : pool.drain_completions()) order.push_back(s);
  }
  return order;
}

void check_answers(OffloadPool& pool, int64_t n) {
  for (int64_t slot = 0; slot < n; ++slot) {
    auto& r = pool.responses[static_cast<size_t>(slot)];
    ASSERT_TRUE(r.has_value()) << slot;
    std::string want = "answer " + std::string(slot == 2 ? "/raise" : "/p" + std::to_string(slot));
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), want);
    // The raised flag and the response stay until discard, which clears both.
    EXPECT_EQ(pool.raised(slot), slot == 2);
    EXPECT_FALSE(pool.requests[static_cast<size_t>(slot)].has_value());
    pool.discard(slot);
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(pool.raised(slot));
  }
}

TEST(OffloadPoolThreads, WorkersTakeJobsAndComplete) {
  OffloadPool pool(64);
  // Two workers share the base submit channel, so completion order varies and is sorted before
  // comparing; stop(2, 0) sends one pill per worker.
  std::thread a(worker, std::ref(pool), false), b(worker, std::ref(pool), false);
  std::vector<int64_t> order = run_round(pool, 64);
  pool.stop(2, 0);
  a.join();
  b.join();
  std::sort(order.begin(), order.end());
  std::vector<int64_t> want(64);
  for (int64_t i = 0; i < 64; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, want);
  check_answers(pool, 64);
}

TEST(OffloadPoolThreads, CompletionsOutOfOrderInOneDatagram) {
  OffloadPool pool(10);
  std::thread w(worker, std::ref(pool), true);
  std::vector<int64_t> order = run_round(pool, 10);
  pool.stop(1, 0);
  w.join();
  // One datagram per pair keeps the reversal visible: ten slots make five pairs and nothing is
  // left over.
  EXPECT_EQ(order, (std::vector<int64_t>{1, 0, 3, 2, 5, 4, 7, 6, 9, 8}));
  check_answers(pool, 10);
}

TEST(OffloadPoolThreads, CompletionAgainstAFullChannelIsRetriedThenDelivered) {
  OffloadPool pool(4);
  // The completion channel is full; a worker's complete keeps trying (with a
  // yield) and gets through once the loop side starts draining.
  fill(pool.completion_write);
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  std::thread w([&] {
    pool.put_response(1, reply("late"), false);
    // 64 attempts may well run out while the channel is still full: retry the
    // whole bounded send the way a patient caller would.
    while (!ok.load()) ok = pool.complete_many({1});
    done = true;
  });
  std::vector<int64_t> got;
  // The 4097-byte junk is not a multiple of eight, so drain skips it and only slot 1 is collected.
  while (std::find(got.begin(), got.end(), 1) == got.end()) {
    pollfd pfd{static_cast<int>(pool.completion_read), POLLIN, 0};
    ::poll(&pfd, 1, 1000);
    for (int64_t s : pool.drain_completions()) got.push_back(s);
  }
  w.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got, (std::vector<int64_t>{1}));  // the junk was skipped, never read as slots
  ASSERT_TRUE(pool.responses[1].has_value());
}

TEST(OffloadLoopStateBatching, OneSlotGoesAsAJobThreeAsOneBatch) {
  OffloadPool pool(128);
  pool.add_lane("");
  pool.add_lane("/a");
  pool.add_lane("/b");
  OffloadLoopState st(&pool, 128);
  EXPECT_TRUE(st.flush_submits().empty());
  // queue_submit returns true only when a lane's batch must be flushed at once; slot 1, queued on
  // lane -1, joins lane 0's batch.
  EXPECT_FALSE(st.queue_submit(9, 2));
  EXPECT_FALSE(st.queue_submit(1, -1));
  EXPECT_FALSE(st.queue_submit(2, 0));
  EXPECT_FALSE(st.queue_submit(3, 0));
  EXPECT_EQ(st.queued, 4);
  // An empty result means every queued slot was sent.
  EXPECT_TRUE(st.flush_submits().empty());
  EXPECT_EQ(st.queued, 0);
  B batch = *try_recv(pool.submit_read_fd(0));
  EXPECT_EQ(batch.size(), 25u);
  // Lane 0's three slots go as one 25-byte batch in queue order.
  EXPECT_EQ(batch, encode_job_batch({1, 2, 3}));
  EXPECT_EQ(try_recv(pool.submit_read_fd(2)), encode_job(9));  // 8 bytes, not a 9-byte batch
  EXPECT_FALSE(try_recv(pool.submit_read_fd(0)).has_value());
  EXPECT_FALSE(try_recv(pool.submit_read_fd(1)).has_value());
}

TEST(OffloadLoopStateBatching, SixtyFourthSlotAsksForAnImmediateFlush) {
  OffloadPool pool(128);
  OffloadLoopState st(&pool, 128);
  for (int64_t s = 0; s < 63; ++s) EXPECT_FALSE(st.queue_submit(s, 0));
  // The 64th slot on a lane makes queue_submit ask for a flush; flush_lane then sends all 64 as
  // one 513-byte batch and empties the lane.
  EXPECT_TRUE(st.queue_submit(63, 0));
  EXPECT_TRUE(st.flush_lane(0).empty());
  EXPECT_EQ(st.queued, 0);
  EXPECT_TRUE(st.lane_batches[0].empty());
  B batch = *try_recv(pool.submit_read);
  ASSERT_EQ(batch.size(), 513u);
  SubmitDatagram d = decode_submit(batch.data(), batch.size());
  ASSERT_EQ(d.kind, SubmitKind::Batch);
  for (int64_t s = 0; s < 64; ++s) EXPECT_EQ(d.slots[static_cast<size_t>(s)], s);
}

TEST(OffloadLoopStateBatching, AFullLaneComesBackOthersStillGo) {
  OffloadPool pool(128);
  pool.add_lane("");
  pool.add_lane("/a");
  pool.add_lane("/b");
  // Lane 1's channel is full, so its batch of slots 2 and 3 cannot go out.
  fill(pool.submit_write_fd(1));
  OffloadLoopState st(&pool, 128);
  st.queue_submit(1, 0);
  st.queue_submit(2, 1);
  st.queue_submit(3, 1);
  st.queue_submit(4, 2);
  st.queue_submit(5, 2);
  // The unsent slots come back to the caller; lane 1's batch and the queued count are cleared
  // regardless, and lanes 0 and 2 are still sent.
  EXPECT_EQ(st.flush_submits(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(st.queued, 0);
  EXPECT_TRUE(st.lane_batches[1].empty());
  EXPECT_EQ(try_recv(pool.submit_read_fd(0)), encode_job(1));
  EXPECT_EQ(try_recv(pool.submit_read_fd(2)), encode_job_batch({4, 5}));
}

TEST(OffloadLoopStateBatching, WorkerReadsBatchesFromAnExecutorLane) {
  OffloadPool pool(64);
  OffloadLoopState st(&pool, 64);
  std::thread w(worker, std::ref(pool), false);
  for (int64_t slot = 0; slot < 40; ++slot) {
    pool.requests[static_cast<size_t>(slot)] = request_for("/p" + std::to_string(slot));
    st.queue_submit(slot, 0);
    // Flushing after every seventh slot gives five batches of seven and a last one of five.
    if (slot % 7 == 6) {
      EXPECT_TRUE(st.flush_submits().empty());
    }
  }
  EXPECT_TRUE(st.flush_submits().empty());
  std::set<int64_t> seen;
  while (seen.size() < 40) {
    pollfd pfd{static_cast<int>(pool.completion_read), POLLIN, 0};
    ::poll(&pfd, 1, 1000);
    // Each slot must complete exactly once; a repeat fails the set insert.
    for (int64_t s : pool.drain_completions()) EXPECT_TRUE(seen.insert(s).second) << s;
  }
  pool.stop(1, 0);
  w.join();
  for (int64_t slot = 0; slot < 40; ++slot) {
    auto& r = pool.responses[static_cast<size_t>(slot)];
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "answer /p" + std::to_string(slot));
  }
}

}  // namespace
