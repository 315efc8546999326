/*
 * Runs the blocking pool: threads that each build their own WSGIHandler and serve requests the
 * loop offloads to them. start fills one ThreadBlock per thread with the options, the pool and a
 * lane, then spawns _pool_body, which runs a PoolThread through worker_entry. Each thread waits on
 * its lane's submit channel with the interpreter released. It serves a job by taking the stored
 * request, calling the handler and storing the response before completing the slot. stop_and_join
 * sends stops lane by lane, joins the threads and closes the base submit channel once none is left
 * running.
 */
#include "qv_wsgi/blocking_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>

#include "qv_core/out.hpp"
#include "qv_wsgi/capi.hpp"
#include "qv_wsgi/handler.hpp"
#include "qv_wsgi/worker_entry.hpp"
#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qv_wsgi::blocking_pool {

using handler::WSGIHandler;
using qv_http::threads::kStatusOk;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;

namespace {

// Stands in for the application's answer when handler_->func throws.
HTTPResponse internal_error() {
  return HTTPResponse(std::string_view("Failed to process request"),
                      vintra_http::header::Headers{{"content-type", "text/plain"}},
                      vintra_http::cookie::response_cookie_jar::ResponseCookieJar{}, 500,
                      "Internal Server Error", "HTTP/1.1");
}

// The state one pool thread keeps for its whole life.
class PoolThread {
 public:
  PoolThread(ThreadBlock& block, OffloadPool& pool) : block_(block), pool_(pool) {}

  void run() {
    const auto& opts = *static_cast<const cli::ServeOptions*>(block_.opts);
    thread_handler::ThreadContext ctx;
    ctx.index = block_.index;
    ctx.opts = opts;
    ctx.lane = block_.lane;
    ctx.hold_fd = pool_.hold_fd;
    ctx.offloaded = true;
    ctx.stream_fd = -1;
    handler_ = WSGIHandler::make(ctx);
    // Allocated once per thread and reused for every recv.
    buffer_.reset(new uint8_t[kReceiveBufferBytes]);
    receive_loop();
    handler_->shutdown_apps();
    handler_.reset();
  }

 private:
  void receive_loop() {
    // A lane of -1, given when start had no WSGI lanes, is clamped to 0.
    const int fd = static_cast<int>(pool_.submit_read_fd(std::max<int64_t>(block_.lane, 0)));
    for (;;) {
      PoolDatagram kind = PoolDatagram::End;
      size_t length = 0;
      {
        // The interpreter is released only for the blocking wait and is held again before a job or
        // message is handled, since the handler calls into Python.
        capi::ReleasedThreadState released;
        kind = wait_for_work(fd, length);
      }
      switch (kind) {
        case PoolDatagram::Job:
          // A job datagram holds only its slot, as a little-endian int64.
          serve_job(vintra_http::offload::read_i64_le(buffer_.get()));
          break;
        case PoolDatagram::WsMessage:
          deliver_ws_message(length);
          break;
        default:
          return;  // pill, end of the channel, receive error
      }
    }
  }

  // Blocks until a datagram worth waking for; runs without the interpreter.
  PoolDatagram wait_for_work(int fd, size_t& length) {
    for (;;) {
      // MSG_TRUNC gives a datagram's real length: one too long for the
      // buffer is skipped instead of being read cut short.
      const ssize_t n = ::recv(fd, buffer_.get(), kReceiveBufferBytes, MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PoolDatagram::End;
      }
      // Under MSG_TRUNC, n larger than the buffer means the datagram was cut short, so it is
      // dropped rather than classified.
      if (static_cast<size_t>(n) > kReceiveBufferBytes) continue;
      length = static_cast<size_t>(n);
      const PoolDatagram kind = classify_pool_datagram(buffer_.get(), length);
      if (kind == PoolDatagram::Batch) {
        // A batch is one tag byte followed by 8-byte slots, so 17 bytes give (17 - 1) / 8 = 2
        // slots. It is logged and dropped.
        qv_core::print_line("offload: a job batch reached a pool lane (" + std::to_string((length - 1) / 8) +
                            " slots) \xE2\x80\x94 sender bug; those requests will not be answered");
        continue;
      }
      if (kind == PoolDatagram::Ignored) continue;
      return kind;
    }
  }

  void serve_job(int64_t slot) {
    // A slot the loop never stored cannot come from the loop; nothing to answer.
    if (slot < 0 || slot >= pool_.n_slots) return;
    auto& entry = pool_.requests[static_cast<size_t>(slot)];
    if (!entry) return;
    HTTPRequest request = std::move(*entry);
    // The entry is cleared before the handler runs, so a repeated job for this slot finds nothing
    // and returns at the check above.
    entry.reset();
    bool raised = false;
    std::optional<HTTPResponse> response;
    try {
      response.emplace(handler_->func(request));
    } catch (...) {
      // Any exception, not only std ones, becomes the 500. `raised` lets put_response know the
      // answer is a fallback.
      response.emplace(internal_error());
      raised = true;
    }
    HTTPResponse answer = handler_->after_response(request.method, request.uri.path, std::move(*response));
    pool_.put_response(slot, std::move(answer), raised);
    // The response is stored before complete, so it is in place when the slot is reported done.
    pool_.complete(slot);
  }

  // Inbound WebSocket messages for held sockets arrive with realtime holds
  // on pool threads; until the handler routes them here they are skipped.
  void deliver_ws_message(size_t) {}

  ThreadBlock& block_;
  OffloadPool& pool_;
  std::unique_ptr<WSGIHandler> handler_;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace

PoolDatagram classify_pool_datagram(const uint8_t* data, size_t n) {
  // Length is checked first, so a job-sized datagram is never read as tagged. A slot of -1 is the
  // stop pill.
  if (n == vintra_http::offload::kJobBytes) {
    return vintra_http::offload::read_i64_le(data) == -1 ? PoolDatagram::Pill : PoolDatagram::Job;
  }
  if (n == 0) return PoolDatagram::End;
  if (n >= 12 && data[0] == vintra_http::offload::kTagWsMessage) return PoolDatagram::WsMessage;
  // A batch is the tag byte plus a positive multiple of 8 bytes: 9 or 17 bytes match, 10 does not.
  if (n >= 9 && data[0] == vintra_http::offload::kTagJobBatch && (n - 1) % 8 == 0) return PoolDatagram::Batch;
  return PoolDatagram::Ignored;
}

// A negative n gives no threads, and the thread set is sized by the clamped count.
BlockingPool::BlockingPool(int64_t n) : count(n < 0 ? 0 : n), set(count) {}

void BlockingPool::start(OffloadPool& pool, const cli::ServeOptions& opts, const std::vector<int64_t>& wsgi_lanes) {
  lanes.clear();
  for (int64_t i = 0; i < count; ++i) {
    // Threads are spread round robin over the lanes. For example, 5 threads over {1, 2} get lanes
    // 1, 2, 1, 2, 1.
    const int64_t lane =
        wsgi_lanes.empty() ? -1 : wsgi_lanes[static_cast<size_t>(i) % wsgi_lanes.size()];
    ThreadBlock& b = set.block(i);
    b.opts = &opts;
    b.lane = lane;
    b.pool = &pool;
    lanes.push_back(lane);
  }
  // Every block is filled before any thread is spawned.
  for (int64_t i = 0; i < count; ++i) set.spawn(i, _pool_body);
  started = true;
}

StopResult BlockingPool::stop_and_join(OffloadPool& pool, int64_t budget_ns) {
  StopResult out;
  if (!started) return out;
  // Lanes from 1 up get one stop per thread assigned to them. Threads on lane 0 or -1 all read the
  // base channel, so they are stopped together below.
  for (int64_t k = 1; k < pool.lane_count(); ++k) {
    const auto n = static_cast<int64_t>(std::count(lanes.begin(), lanes.end(), k));
    if (n > 0) (void)pool.stop(n, k);
  }
  const auto base = static_cast<int64_t>(std::count_if(lanes.begin(), lanes.end(), [](int64_t l) { return l < 1; }));
  if (base > 0) (void)pool.stop(base, 0);
  // A negative budget waits for every thread. Otherwise the number still running when the budget
  // runs out is reported.
  if (budget_ns < 0) {
    set.join_all();
  } else {
    out.left_running = set.join_within(budget_ns);
  }
  left_running = out.left_running;
  for (int64_t i = 0; i < count; ++i)
    if (set.block(i).status.load(std::memory_order_acquire) != kStatusOk) ++out.unclean;
  // Only now can no thread of ours still send on the base channel; a
  // thread left behind keeps it open until the process ends.
  if (out.left_running == 0) pool.close_base_submit();
  return out;
}

void* _pool_body(void* block) {
  // Runs _pool_serve through worker_entry as a Pool worker.
  return worker_entry::run_worker(block, worker_entry::WorkerKind::Pool, _pool_serve);
}

void _pool_serve(ThreadBlock& block) {
  PoolThread thread(block, *block.pool);
  thread.run();
}

}  // namespace qv_wsgi::blocking_pool
