#include "qv_wsgi/serving/blocking_pool.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "qv_core/out.hpp"
#include "qv_core/raised.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/bridge/held_bytes.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "qv_wsgi/handler/hold.hpp"
#include "qv_wsgi/serving/lane_messages.hpp"
#include "qv_wsgi/serving/thread_handler.hpp"
#include "qv_wsgi/serving/worker_entry.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/c/socketpair.hpp"
#include "vintra_http/offload/channel_send.hpp"
#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qv_wsgi::blocking_pool {

using handler::WSGIHandler;
using qv_http::threads::kStatusOk;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;

namespace {

// Stale acks drained before a stream starts.
constexpr int kStaleAckReads = 4096;

HTTPResponse stream_refused() {
  return HTTPResponse(std::string_view("{\"error\":\"the stream channel would not take this response\"}"),
                      vintra_http::header::Headers{{"content-type", "application/json"}},
                      vintra_http::cookie::response_cookie_jar::ResponseCookieJar{}, 503, "Service Unavailable",
                      "HTTP/1.1");
}

HTTPResponse internal_error() {
  return HTTPResponse(std::string_view("Failed to process request"),
                      vintra_http::header::Headers{{"content-type", "text/plain"}},
                      vintra_http::cookie::response_cookie_jar::ResponseCookieJar{}, 500,
                      "Internal Server Error", "HTTP/1.1");
}

// The state one pool thread keeps for its whole life.
class PoolThread {
 public:
  PoolThread(ThreadBlock& block, OffloadPool& pool) : block_(block), pool_(pool) {
    // The lane's shared message order; a thread started on its own has one of its own.
    auto* shared = static_cast<std::shared_ptr<LaneMessages>*>(block.context);
    messages_ = shared != nullptr && *shared ? *shared : std::make_shared<LaneMessages>();
  }

  void run() {
    const auto& opts = *static_cast<const cli::ServeOptions*>(block_.opts);
    thread_handler::ThreadContext ctx;
    ctx.index = block_.index;
    ctx.opts = opts;
    ctx.lane = block_.lane;
    ctx.hold_fd = pool_.hold_fd;
    ctx.offloaded = true;
    if (pool_.stream_write >= 0) make_ack_pair();
    ctx.stream_fd = can_stream_ ? pool_.stream_write : -1;
    handler_ = WSGIHandler::make(ctx);
    block_.built.store(1, std::memory_order_release);
    next_stream_id_ = ((block_.index + 1025) << 32) | 1;
    buffer_.reset(new uint8_t[kReceiveBufferBytes]);
    receive_loop();
    handler_->shutdown_apps();
    handler_.reset();
  }

 private:
  void receive_loop() {
    const int fd = static_cast<int>(pool_.submit_read_fd(std::max<int64_t>(block_.lane, 0)));
    for (;;) {
      PoolDatagram kind = PoolDatagram::End;
      size_t length = 0;
      int64_t message_slot = -1;
      bool my_turn = false;
      {
        capi::ReleasedThreadState released;
        {
          const std::lock_guard<std::mutex> receiving(messages_->receive_mutex());
          kind = wait_for_work(fd, length);
          if (kind == PoolDatagram::WsMessage) {
            message_slot = vintra_http::offload::read_i64_le(buffer_.get() + 1);
            my_turn = messages_->enqueue(message_slot, buffer_.get(), length);
          }
        }
        if (kind == PoolDatagram::WsMessage && !my_turn) messages_->wait_for_room(message_slot);
      }
      switch (kind) {
        case PoolDatagram::Job:
          serve_job(vintra_http::offload::read_i64_le(buffer_.get()));
          break;
        case PoolDatagram::WsMessage:
          if (my_turn) serve_socket_messages(message_slot);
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
      if (static_cast<size_t>(n) > kReceiveBufferBytes) continue;
      length = static_cast<size_t>(n);
      const PoolDatagram kind = classify_pool_datagram(buffer_.get(), length);
      if (kind == PoolDatagram::Batch) {
        qv_core::print_line("offload: a job batch reached a pool lane (" + std::to_string((length - 1) / 8) +
                            " slots) \xE2\x80\x94 sender bug; those requests will not be answered");
        continue;
      }
      if (kind == PoolDatagram::Ignored) continue;
      return kind;
    }
  }

  // The private ack pair: this thread reads acks on its end (blocking);
  // the loop writes them to the other, non-blocking end. Never closed: the
  // loop may still hold the loop end's number in its ack table.
  void make_ack_pair() {
    auto pair = vintra_http::c::socketpair::socketpair_dgram();
    if (!pair.ok()) return;
    auto [mine, loops] = pair.value();
    const int size = vintra_http::offload::kChannelBufferBytes;
    for (int fd : {mine, loops}) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int flags = ::fcntl(loops, F_GETFL, 0);
    if (flags >= 0) (void)::fcntl(loops, F_SETFL, flags | O_NONBLOCK);
    ack_mine_ = mine;
    ack_loops_ = loops;
    can_stream_ = true;
  }

  void serve_job(int64_t slot) {
    // A slot the loop never stored cannot come from the loop; nothing to answer.
    if (slot < 0 || slot >= pool_.n_slots) return;
    auto& entry = pool_.requests[static_cast<size_t>(slot)];
    if (!entry) return;
    HTTPRequest request = std::move(*entry);
    entry.reset();
    // Bodies the loop let go of since this thread last held the interpreter.
    held_bytes::release_pending();
    bool raised = false;
    std::optional<HTTPResponse> response;
    try {
      response.emplace(handler_->func(request));
    } catch (const std::exception& e) {
      qv_core::report_raised("blocking-pool: request raised: ", e);
      raised = true;
    } catch (...) {
      qv_core::report_raised("blocking-pool: request raised: ", "unknown error", {});
      raised = true;
    }
    if (raised) response.emplace(internal_error());
    HTTPResponse answer = handler_->after_response(request.method, request.uri.path, std::move(*response));
    const int64_t mount = handler_->current_mount;
    if (can_stream_ && answer.streamed && mount >= 0 && mount < static_cast<int64_t>(handler_->apps.size()) &&
        handler_->apps[static_cast<size_t>(mount)]->bridge.streamed) {
      stream(slot, std::move(answer), raised, handler_->apps[static_cast<size_t>(mount)]->bridge);
      return;
    }
    pool_.put_response(slot, std::move(answer), raised);
    complete(slot);
  }

  // The loop learns that the slot's response is stored. Waited for while
  // the loop runs: a completion lost would hang the connection and keep
  // its slot taken.
  void complete(int64_t slot) {
    (void)handler::send_datagram_to_loop(pool_.completion_write, vintra_http::offload::encode_completion({slot}),
                                         pool_.loop_ended);
  }

  // A stream ends without its terminator, so the client sees it cut short.
  void abort(int64_t slot, int64_t id) {
    (void)handler::send_datagram_to_loop(pool_.completion_write, vintra_http::offload::encode_abort(slot, id),
                                         pool_.loop_ended);
  }

  enum class StreamEnd { Finished, Gone, Aborted };

  // Sends a lazily produced body as slot-addressed frames on the stream
  // channel, at most one window of unacknowledged bytes at a time.
  void stream(int64_t slot, HTTPResponse head, bool raised, bridge::PyBridge& bridge) {
    uint8_t stale[8];
    for (int i = 0; i < kStaleAckReads; ++i)
      if (::recv(ack_mine_, stale, sizeof stale, MSG_DONTWAIT) <= 0) break;
    const bool in_table = slot < static_cast<int64_t>(pool_.slot_ack_fd.size());
    if (in_table) pool_.slot_ack_fd[static_cast<size_t>(slot)] = ack_loops_;

    const int64_t id = next_stream_id_;
    std::string url = "\x01P/" + std::to_string(slot) + "/" + std::to_string(handler_->lane) + "/" +
                      std::to_string(ack_loops_);
    const std::vector<uint8_t> registration = vintra_http::broadcast::encode_bus_frame(url, id, "");
    // A channel full for a moment (a busy loop) is waited for, as a hold's
    // registration is; only one that takes nothing for that long refuses.
    if (!handler::send_datagram_waiting(pool_.stream_write, registration)) {
      close_body(bridge);
      if (in_table) pool_.slot_ack_fd[static_cast<size_t>(slot)] = -1;
      pool_.put_response(slot, stream_refused(), true);
      complete(slot);
      return;
    }
    head.streamed = true;
    head.stream_id = id;
    pool_.put_response(slot, std::move(head), raised);
    complete(slot);
    ++next_stream_id_;

    const StreamEnd end = pump(slot, id, bridge);
    close_body(bridge);
    if (end == StreamEnd::Aborted) {
      abort(slot, id);
    } else if (end == StreamEnd::Finished) {
      const std::vector<uint8_t> frame =
          vintra_http::broadcast::encode_bus_frame(hold::asgi_stream_url('e', slot, handler_->lane), id, "");
      if (handler::_place_stream_frame(pool_.stream_write, frame, ack_mine_, slot) < 0)
        abort(slot, id);
    }
  }

  StreamEnd pump(int64_t slot, int64_t id, bridge::PyBridge& bridge) {
    int64_t credit = kStreamWindow;
    const std::string url = hold::asgi_stream_url('s', slot, handler_->lane);
    for (;;) {
      std::vector<uint8_t> chunk;
      try {
        chunk = bridge.stream_next();
      } catch (const std::exception& e) {
        qv_core::print_line(std::string("qvserve: streamed response raised after its head: ") + e.what());
        return StreamEnd::Aborted;
      }
      if (chunk.empty()) return StreamEnd::Finished;
      for (size_t off = 0; off < chunk.size();) {
        const size_t len = std::min<size_t>(static_cast<size_t>(kStreamWindow), chunk.size() - off);
        if (!take_credit(slot, credit, static_cast<int64_t>(len))) return StreamEnd::Gone;
        const std::string_view piece(reinterpret_cast<const char*>(chunk.data() + off), len);
        const std::vector<uint8_t> frame = vintra_http::broadcast::encode_bus_frame(url, id, piece);
        const int64_t placed = handler::_place_stream_frame(pool_.stream_write, frame, ack_mine_, slot, &credit);
        if (placed == 0) return StreamEnd::Gone;
        if (placed < 0) {
          qv_core::print_line("qvserve: chunk channel full, abandoning slot " + std::to_string(slot) +
                              "'s stream \xE2\x80\x94 the response is truncated");
          return StreamEnd::Aborted;
        }
        credit -= static_cast<int64_t>(len);
        off += len;
      }
    }
  }

  // Adds every ack already waiting, then waits (interpreter released) until
  // the window holds `need` bytes. False when the slot is gone.
  bool take_credit(int64_t slot, int64_t& credit, int64_t need) {
    for (;;) {
      const handler::AckRead ack = handler::_read_ack(ack_mine_, MSG_DONTWAIT, slot, 0);
      if (ack.status != 1) break;
      if (ack.slot != slot) continue;
      if (ack.bytes < 0) return false;
      credit += ack.bytes;
    }
    if (credit < 0) return false;
    while (credit < need) {
      handler::AckRead ack;
      {
        capi::ReleasedThreadState released;
        ack = handler::_read_ack(ack_mine_, 0, slot, 0);
      }
      if (ack.status != 1) return false;
      if (ack.slot != slot) continue;
      if (ack.bytes < 0) return false;
      credit += ack.bytes;
    }
    return true;
  }

  static void close_body(bridge::PyBridge& bridge) {
    try {
      bridge.stream_close();
    } catch (...) {
      // The iterable's own close() failing changes nothing for the client.
    }
    bridge.streamed = false;
  }

  // This thread's turn at one socket: its messages in order, until none is left.
  void serve_socket_messages(int64_t slot) {
    std::vector<uint8_t> message;
    while (messages_->take_next(slot, message)) (void)handler_->deliver_pool_message(message);
  }

  ThreadBlock& block_;
  OffloadPool& pool_;
  std::unique_ptr<WSGIHandler> handler_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::shared_ptr<LaneMessages> messages_;
  int ack_mine_ = -1;
  int ack_loops_ = -1;
  bool can_stream_ = false;
  int64_t next_stream_id_ = 0;
};

}  // namespace

PoolDatagram classify_pool_datagram(const uint8_t* data, size_t n) {
  if (n == vintra_http::offload::kJobBytes) {
    return vintra_http::offload::read_i64_le(data) == -1 ? PoolDatagram::Pill : PoolDatagram::Job;
  }
  if (n == 0) return PoolDatagram::End;
  if (n >= 12 && data[0] == vintra_http::offload::kTagWsMessage) return PoolDatagram::WsMessage;
  if (n >= 9 && data[0] == vintra_http::offload::kTagJobBatch && (n - 1) % 8 == 0) return PoolDatagram::Batch;
  return PoolDatagram::Ignored;
}

BlockingPool::BlockingPool(int64_t n) : count(n < 0 ? 0 : n), set(count) {}

void BlockingPool::start(OffloadPool& pool, const cli::ServeOptions& opts, const std::vector<int64_t>& wsgi_lanes) {
  served_lanes = wsgi_lanes;
  lanes.clear();
  for (int64_t i = 0; i < count; ++i)
    lanes.push_back(wsgi_lanes.empty() ? -1 : wsgi_lanes[static_cast<size_t>(i) % wsgi_lanes.size()]);
  // One message order per submit channel; threads of the base lane read lane 0's.
  const int64_t top = lanes.empty() ? 0 : *std::max_element(lanes.begin(), lanes.end());
  lane_messages.assign(static_cast<size_t>(std::max<int64_t>(top, 0)) + 1, nullptr);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t lane = lanes[static_cast<size_t>(i)];
    ThreadBlock& b = set.block(i);
    b.opts = &opts;
    b.lane = lane;
    b.pool = &pool;
    auto& order = lane_messages[static_cast<size_t>(std::max<int64_t>(lane, 0))];
    if (!order) order = std::make_shared<LaneMessages>();
    b.context = &order;
  }
  for (int64_t i = 0; i < count; ++i) set.spawn(i, _pool_body);
  started = true;
}

std::vector<int64_t> BlockingPool::lanes_without_handler(int64_t budget_ns) {
  std::vector<int64_t> down;
  if (!started) return down;
  auto settled = [this](int64_t i) {
    ThreadBlock& b = set.block(i);
    return b.built.load(std::memory_order_acquire) != 0 ||
           b.status.load(std::memory_order_acquire) != qv_http::threads::kStatusRunning;
  };
  {
    // The threads need the interpreter to build their handlers.
    capi::ReleasedThreadState released;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(budget_ns);
    for (int64_t i = 0; i < count; ++i) {
      while (!settled(i) && std::chrono::steady_clock::now() < deadline) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  // Every lane that takes requests, with or without a thread of its own.
  const std::vector<int64_t> served = served_lanes.empty() ? std::vector<int64_t>{-1} : served_lanes;
  for (int64_t lane : served) {
    if (std::find(down.begin(), down.end(), lane) != down.end()) continue;
    bool working = false;
    for (int64_t j = 0; j < count; ++j) {
      if (lanes[static_cast<size_t>(j)] != lane) continue;
      ThreadBlock& b = set.block(j);
      if (b.built.load(std::memory_order_acquire) != 0 ||
          b.status.load(std::memory_order_acquire) == qv_http::threads::kStatusRunning)
        working = true;
    }
    if (!working) down.push_back(lane);
  }
  return down;
}

StopResult BlockingPool::stop_and_join(OffloadPool& pool, int64_t budget_ns, handler::ChannelOutbox* words) {
  StopResult out;
  if (!started) return out;
  namespace off = vintra_http::offload;
  const int64_t deadline = budget_ns < 0 ? INT64_MAX : off::monotonic_now_ns() + budget_ns;
  // Whether a thread reading lane `k` (every thread when k is below 0) still runs.
  const auto reads = [this](int64_t k) {
    return [this, k] {
      for (int64_t i = 0; i < count; ++i) {
        const int64_t l = lanes[static_cast<size_t>(i)] < 1 ? 0 : lanes[static_cast<size_t>(i)];
        if ((k < 0 || l == k) && set.block(i).status.load(std::memory_order_acquire) == qv_http::threads::kStatusRunning)
          return true;
      }
      return false;
    };
  };
  std::vector<off::Handover> stops;
  // A streaming thread waiting for its window hears that its slot closed.
  if (words != nullptr) {
    for (int64_t fd : words->channels_with_words())
      stops.push_back(off::Handover{fd, words->take_words(fd), reads(-1), 0});
  }
  for (int64_t k = 0; k < std::max<int64_t>(pool.lane_count(), 1); ++k) {
    const auto n = static_cast<size_t>(std::count_if(
        lanes.begin(), lanes.end(), [k](int64_t l) { return (l < 1 ? 0 : l) == k; }));
    if (n > 0)
      stops.push_back(off::Handover{pool.submit_write_fd(k), std::vector<std::vector<uint8_t>>(n, off::encode_poison_pill()),
                                    reads(k), 0});
  }
  (void)off::hand_over(stops, deadline);
  if (budget_ns < 0) {
    set.join_all();
  } else {
    out.left_running = set.join_within(std::max<int64_t>(0, deadline - off::monotonic_now_ns()));
  }
  left_running = out.left_running;
  for (int64_t i = 0; i < count; ++i)
    if (set.block(i).status.load(std::memory_order_acquire) != kStatusOk) ++out.unclean;
  // Only now can no thread of ours still send on the base channel; a
  // thread left behind keeps it open until the process ends.
  if (out.left_running == 0) pool.close_base_submit();
  return out;
}

void take_down_lanes_without_handler(BlockingPool& threads, OffloadPool& pool, const cli::ServeOptions& opts) {
  for (int64_t lane : threads.lanes_without_handler(kHandlerBuildBudgetNs)) {
    const int64_t l = lane < 0 ? 0 : lane;
    const std::string prefix = static_cast<size_t>(l) < opts.mount_prefixes.size()
                                   ? opts.mount_prefixes[static_cast<size_t>(l)]
                                   : std::string("/");
    pool.set_lane_down(lane);
    qv_core::print_line("qvserve: lane " + std::to_string(l) + " (" + prefix +
                        ") has no working thread: its requests are answered 503");
  }
}

void* _pool_body(void* block) {
  return worker_entry::run_worker(block, worker_entry::WorkerKind::Pool, _pool_serve);
}

void _pool_serve(ThreadBlock& block) {
  PoolThread thread(block, *block.pool);
  thread.run();
}

}  // namespace qv_wsgi::blocking_pool
