#pragma once
// The blocking handler threads one event loop hands its WSGI work to, so
// that the loop never waits inside Python. Each thread builds its own
// handler and bridges, waits on its lane's submit channel with the
// interpreter released, runs one request at a time, stores the response in
// the loop's OffloadPool and signals completion.
#include <cstdint>
#include <memory>
#include <vector>

#include "qv_http/process/threads.hpp"
#include "qv_wsgi/options/serve_options.hpp"

namespace vintra_http::offload {
class OffloadPool;
}
namespace qv_wsgi::handler {
class ChannelOutbox;
}

namespace qv_wsgi::blocking_pool {

class LaneMessages;

using qv_http::threads::ThreadBlock;
using qv_http::threads::ThreadSet;
using vintra_http::offload::OffloadPool;

// The receive buffer of a pool thread: the largest datagram a lane carries.
inline constexpr size_t kReceiveBufferBytes = 65546;
// Unacknowledged bytes one stream may have on the stream channel, and the
// largest piece sent at once.
inline constexpr int64_t kStreamWindow = 16384;

struct StopResult {
  int64_t left_running = 0;
  int64_t unclean = 0;  // threads whose status is not 0, those left running included
};

class BlockingPool {
 public:
  explicit BlockingPool(int64_t count);

  // Spawns `count` threads for `pool`; thread i reads lane
  // wsgi_lanes[i mod n], or the base lane (-1) when the list is empty. A
  // failed spawn throws at once; threads already started keep running and
  // `started` stays false. `opts` must outlive the threads.
  void start(OffloadPool& pool, const cli::ServeOptions& opts, const std::vector<int64_t>& wsgi_lanes);

  // Waits, with the interpreter released, until every thread has built its
  // handler or ended, for at most `budget_ns`. Returns the lanes (as
  // given to start) on which no thread got its handler built, a lane that
  // got no thread at all included; a thread still building when the budget
  // ends counts as working.
  std::vector<int64_t> lanes_without_handler(int64_t budget_ns);

  // The words `words` still holds (a streaming thread's slot-closed ack)
  // and pills for every thread on its lane, each waited for while threads
  // that read it run; then a join. All within `budget_ns` (negative: wait
  // for all). The base submit channel's write end is closed once every
  // thread has been joined. A join error propagates. Nothing happens
  // unless `started`.
  StopResult stop_and_join(OffloadPool& pool, int64_t budget_ns, handler::ChannelOutbox* words = nullptr);

  int64_t count;
  ThreadSet set;
  bool started = false;
  std::vector<int64_t> lanes;
  // The WSGI lanes given to start.
  std::vector<int64_t> served_lanes;
  int64_t left_running = 0;
  // Per submit channel, the order of its WebSocket messages; each thread
  // holds a reference of its own, so one left running keeps it.
  std::vector<std::shared_ptr<LaneMessages>> lane_messages;
};

// How long start-up waits for pool threads to build their handlers.
inline constexpr int64_t kHandlerBuildBudgetNs = 10'000'000'000;

// After start: every lane none of whose threads could build its handler is
// marked down in `pool` (the loop answers its requests 503) and named in
// one line. Waits as lanes_without_handler does.
void take_down_lanes_without_handler(BlockingPool& threads, OffloadPool& pool, const cli::ServeOptions& opts);

// The pthread start routine of a pool thread (worker entry frame, prefix
// "blocking-thread[i]").
void* _pool_body(void* block);

// One pool thread's life; throws when its handler cannot be built.
void _pool_serve(ThreadBlock& block);

// What a pool thread makes of one submit-channel datagram.
enum class PoolDatagram { Pill, Job, WsMessage, Batch, End, Ignored };
PoolDatagram classify_pool_datagram(const uint8_t* data, size_t n);

}  // namespace qv_wsgi::blocking_pool
