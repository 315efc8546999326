// Executor threads: one per ASGI lane, each with its own handler, bridge
// namespace, asyncio loop and lifespan.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "qv_core/json_escape.hpp"
#include "qv_core/out.hpp"
#include "qv_wsgi/serving/asgi_executor.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "qv_wsgi/serving/worker_entry.hpp"
#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/offload/channel_send.hpp"
#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/pool.hpp"

namespace qv_wsgi::asgi_executor {

using capi::Ref;
using vintra_http::header::Headers;
using vintra_http::cookie::response_cookie_jar::ResponseCookieJar;

namespace {

using qv_http::threads::ThreadBlock;

const cli::ServeOptions& options_of(const ThreadBlock& block) {
  return *static_cast<const cli::ServeOptions*>(block.opts);
}

// A negative descriptor is left alone; a failure throws, which the catch in _executor_serve turns
// into the lane's 503 path.
void make_nonblocking(int64_t fd) {
  if (fd < 0) return;
  auto st = vintra_http::c::kqueue::set_nonblocking(static_cast<int>(fd));
  if (!st) throw std::runtime_error(st.error().message());
}

std::unique_ptr<handler::WSGIHandler> build_handler(const ThreadBlock& block) {
  const cli::ServeOptions& opts = options_of(block);
  // With mounts, the handler is built for this thread's lane only; without them, one application
  // is built straight from the options.
  if (!opts.mount_prefixes.empty())
    return handler::WSGIHandler::build(opts, opts.workers > 1, false, true, "", block.lane);
  // The protocol is forced: this thread exists because the application is ASGI.
  auto app = std::make_unique<app::WSGIApp>(opts.module, opts.host, std::to_string(opts.port), opts.attr, "",
                                            opts.workers > 1, false, "asgi", true, "");
  return std::make_unique<handler::WSGIHandler>(std::move(app), handler::WSGIHandler::mounts_for(opts),
                                                opts.realtime, opts.health_path, opts.offloaded, "");
}

// A lane whose application could not start still answers: 503 and a JSON
// error for every request, until its poison pill.
void serve_unavailable(const ThreadBlock& block) {
  OffloadPool& pool = *block.pool;
  // Only the lane's submit channel is read; nothing here reads acks or runs Python.
  const int64_t fd = pool.submit_read_fd(block.lane);
  const cli::ServeOptions& opts = options_of(block);
  std::string prefix;
  if (block.lane >= 0 && static_cast<size_t>(block.lane) < opts.mount_prefixes.size())
    prefix = opts.mount_prefixes[static_cast<size_t>(block.lane)];
  std::string body = "{\"error\":";
  qv_core::json_escape::escape_json_string_into(
      body, "the application mounted at " + (prefix.empty() ? std::string("/") : prefix) + " failed to start");
  body += "}";
  // Released for the whole loop, since no request here needs the interpreter and other threads
  // keep using it.
  capi::ReleasedThreadState released;
  std::vector<uint8_t> buf(65546);
  while (true) {
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    // The one-second timeout lets the recv below run anyway; on an empty channel it gets EAGAIN
    // and the loop waits again.
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return;
    ssize_t n = ::recv(static_cast<int>(fd), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    auto d = vintra_http::offload::decode_submit(buf.data(), static_cast<size_t>(n));
    // A pill ends the lane normally, and a datagram that decodes as Invalid ends it too; either
    // way _executor_serve then throws.
    if (d.kind == vintra_http::offload::SubmitKind::Pill || d.kind == vintra_http::offload::SubmitKind::Invalid)
      return;
    // Tagged datagrams carry no slots, so there is nothing to answer.
    if (d.kind == vintra_http::offload::SubmitKind::Tagged) continue;
    std::vector<int64_t> done;
    for (int64_t slot : d.slots) {
      // A negative slot ends the lane at once, as a pill would.
      if (slot < 0) return;
      // Slots beyond the table are skipped, since requests and responses are indexed by slot.
      if (slot >= pool.n_slots) continue;
      // The stored request is dropped unread so the slot holds only the 503.
      pool.requests[static_cast<size_t>(slot)].reset();
      pool.put_response(slot,
                        HTTPResponse(std::vector<uint8_t>(body.begin(), body.end()),
                                     Headers{{"content-type", "application/json"}}, ResponseCookieJar{}, 503,
                                     "Service Unavailable", "HTTP/1.1"),
                        false);
      done.push_back(slot);
    }
    // One completion covers every slot of the datagram: a batch of slots 3 and 7 sends
    // encode_completion({3, 7}).
    if (!done.empty())
      (void)handler::send_datagram_to_loop(pool.completion_write, vintra_http::offload::encode_completion(done),
                                           pool.loop_ended);
  }
}

void* executor_body(void* arg) {
  return worker_entry::run_worker(arg, worker_entry::WorkerKind::Executor, &_executor_serve);
}

}  // namespace

void _executor_serve(ThreadBlock& block) {
  OffloadPool& pool = *block.pool;
  const int64_t lane = block.lane;
  std::unique_ptr<handler::WSGIHandler> handler;
  std::unique_ptr<ExecutorState> state;
  Ref port;
  // Setup runs in order: handler, port type, per-lane state, the port carrying their addresses,
  // then the channels handed to the bridge's executor.
  try {
    handler = build_handler(block);
    _ensure_port_type();
    state = std::make_unique<ExecutorState>(lane, pool.n_slots);
    PortFields fields;
    // The port holds raw addresses of pool, handler and state, so all three must outlive
    // run_forever; handler and state are locals kept until the function returns.
    fields.pool_addr = reinterpret_cast<int64_t>(&pool);
    fields.handler_addr = reinterpret_cast<int64_t>(handler.get());
    fields.state_addr = reinterpret_cast<int64_t>(state.get());
    fields.lane = lane;
    port = make_port(fields);
    handler->apps.front()->bridge.set_port(port.get());
    const int64_t submit_fd = pool.submit_read_fd(lane);
    make_nonblocking(submit_fd);
    const int64_t ack_fd = pool.ack_read_fd(lane);
    // The base lane (-1) leaves its ack descriptor in the mode it already has.
    if (lane >= 0) make_nonblocking(ack_fd);
    handler->apps.front()->bridge.executor_init(submit_fd, ack_fd);
  } catch (const std::exception& e) {
    qv_core::print_line(std::string("asgi-executor raised: ") + e.what());
    // Alone, the process has nothing to serve; beside other mounts the
    // lane keeps answering, with 503.
    if (options_of(block).mount_prefixes.size() < 2) ::_exit(1);
    handler.reset();
    serve_unavailable(block);
    // Thrown only after serve_unavailable returns, so the lane answers 503 until its pill and the
    // thread still ends with an error.
    throw std::runtime_error("the application of lane " + std::to_string(lane) + " did not start");
  }
  handler->apps.front()->bridge.run_forever();
  // Completions still held in the state are sent before the applications shut down.
  _flush_completions(pool, *state);
  handler->shutdown_apps();
}

void AsgiExecutor::start(OffloadPool& pool, const cli::ServeOptions& opts, std::vector<int64_t> lanes_in) {
  lanes = std::move(lanes_in);
  // No lanes means one thread on the base lane (-1); opts and pool are kept by address and must
  // outlive every thread.
  if (lanes.empty()) lanes.push_back(-1);
  set = std::make_unique<qv_http::threads::ThreadSet>(static_cast<int64_t>(lanes.size()));
  for (size_t i = 0; i < lanes.size(); ++i) {
    ThreadBlock& block = set->block(static_cast<int64_t>(i));
    block.opts = &opts;
    block.lane = lanes[i];
    block.pool = &pool;
    set->spawn(static_cast<int64_t>(i), &executor_body);
  }
  // A spawn that throws leaves started false, with earlier threads running.
  started = true;
}

int64_t AsgiExecutor::stop_and_join(OffloadPool& pool, int64_t budget_ns, handler::ChannelOutbox* words) {
  if (!started) return 0;
  namespace off = vintra_http::offload;
  const int64_t deadline = budget_ns < 0 ? INT64_MAX : off::monotonic_now_ns() + budget_ns;
  // The deadline is published only for a finite budget; a negative one waits without limit.
  if (budget_ns >= 0) pool.stop_deadline_ns.store(deadline, std::memory_order_release);
  // Each lane gets the words still waiting for it (a client gone, a close
  // code), then its pill. Publications may fill its channel: a thread that
  // is still running makes room as it reads, so it is waited for.
  std::vector<off::Handover> stops;
  for (size_t i = 0; i < lanes.size(); ++i) {
    off::Handover h;
    // Lanes -1 and 0 share submit channel 0.
    h.fd = pool.submit_write_fd(lanes[i] > 0 ? lanes[i] : 0);
    // take_words hands the words over once, so a second lane on the same channel gets only what is
    // left.
    if (words != nullptr) h.datagrams = words->take_words(h.fd);
    h.datagrams.push_back(off::encode_poison_pill());
    const qv_http::threads::ThreadBlock* block = &set->block(static_cast<int64_t>(i));
    // hand_over stops waiting on a channel once its reader has left the running status.
    h.reader_alive = [block] { return block->status.load(std::memory_order_acquire) == qv_http::threads::kStatusRunning; };
    stops.push_back(std::move(h));
  }
  (void)off::hand_over(stops, deadline);
  if (budget_ns < 0) {
    set->join_all();
  } else {
    // Whatever budget the handover left, never below zero.
    left_running = set->join_within(std::max<int64_t>(0, deadline - off::monotonic_now_ns()));
  }
  int64_t unclean = 0;
  for (int64_t i = 0; i < set->count(); ++i)
    if (set->block(i).status.load(std::memory_order_acquire) != qv_http::threads::kStatusOk) unclean += 1;
  return unclean;
}

}  // namespace qv_wsgi::asgi_executor
