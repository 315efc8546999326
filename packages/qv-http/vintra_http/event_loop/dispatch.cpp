// Dispatch: a complete request goes to the loop's own metrics page, the
// service's local routes, a worker, or the application on this thread.
#include "vintra_http/event_loop/loop_io.hpp"

#include <exception>
#include <string>
#include <string_view>

#include "qv_core/raised.hpp"
#include "vintra_http/http/common_response.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/offload/match.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop {

using namespace detail;

using http::request::HTTPRequest;

namespace {

HTTPResponse metrics_page(HTTPService& svc, LoopState& st) {
  st.server_metrics.pool_available = st.provision_pool.available_count();
  st.server_metrics.bus_forwards_dropped = svc.bus_forwards_dropped();
  st.server_metrics.active_connections = st.active;
  const std::string text = st.server_metrics.to_text();
  // Copied as bytes in one go (an iterator copy from char to uint8_t goes
  // byte by byte).
  HTTPResponse response(io::bytes::ByteView(std::string_view(text)), header::Headers(),
                        cookie::response_cookie_jar::ResponseCookieJar(), 200, "OK", "HTTP/1.1");
  response.headers.set_bytes("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  return response;
}

// A failing application is answered 500 and reported: without the report
// its error would vanish behind the status code.
constexpr std::string_view kRaisedPrefix = "event loop: inline run raised: ";

HTTPResponse run_func(HTTPService& svc, const HTTPRequest& request, ConnectionProvision& p) {
  try {
    return svc.func(request);
  } catch (const std::exception& e) {
    qv_core::report_raised(kRaisedPrefix, e);
  } catch (...) {
    qv_core::report_raised(kRaisedPrefix, "unknown error", {});
  }
  p.close_after = true;
  return http::common_response::InternalError();
}

HTTPResponse lane_down_response() {
  return HTTPResponse(std::string_view("{\"error\":\"no worker thread could load the application for this path\"}"),
                      header::Headers{{"content-type", "application/json"}},
                      cookie::response_cookie_jar::ResponseCookieJar(), 503, "Service Unavailable", "HTTP/1.1");
}

// A slot whose request is not being read still learns of its peer's
// close. Read interest it already has stays as it is: an idle socket does
// not wake the wait, and the response's end wants that interest anyway
// (switching costs two system calls a request).
void watch_for_close(Backend& b, LoopState& st, int64_t slot) {
  if (st.read_registered[slot] != 0) return;
  const int64_t fd = st.slot_fd[slot];
  if (!want_read(b, st, slot, fd)) drop_read(b, st, slot, fd);
}

// Bytes pipelined behind the request woke the wait: from now on only new
// bytes or the close are reported (edge-triggered), and those bytes stay
// in the kernel until the request has been answered.
void watch_for_close_only(Backend& b, LoopState& st, int64_t slot) {
  if (st.read_registered[slot] == kReadEdge) return;
  const int64_t fd = st.slot_fd[slot];
  if (reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD | kq::EV_CLEAR)) {
    st.read_registered[slot] = kReadEdge;
  } else {
    drop_read(b, st, slot, fd);
  }
}

void start_waiting(Backend& b, LoopState& st, int64_t slot, int64_t lane, bool at_head) {
  st.offload.to_waiting(slot, lane, at_head);
  watch_for_close(b, st, slot);
}

// A lane whose channel refused a send is offered nothing more until the
// channel reports room; a registration that did not take leaves it to the
// next pass.
void watch_lane_room(Backend& b, LoopState& st, int64_t lane) {
  auto& off = st.offload;
  const int64_t fd = off.pool->submit_write_fd(lane);
  if (fd < 0 || !reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_ADD | kq::EV_ONESHOT))
    off.set_full(lane, false);
}

// Slots a full channel sent back wait again at the head of their lanes, in
// the order they had.
void wait_again(Backend& b, LoopState& st, const std::vector<int64_t>& slots) {
  auto& off = st.offload;
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    const int64_t slot = *it;
    if (slot < 0 || slot >= st.max_connections || off.parked[slot] != offload::kWithWorker) continue;
    const int64_t lane = off.from_worker(slot);
    start_waiting(b, st, slot, lane, true);
  }
  for (int64_t lane = 0; lane < static_cast<int64_t>(off.lane_full.size()); ++lane)
    if (off.is_full(lane)) watch_lane_room(b, st, lane);
}

// Words the service still has to pass on to a lane's channel go first: a
// job for a slot's next client must not overtake the word that ended its
// last one.
offload::OffloadLoopState::ChannelHeld held_by(HTTPService& svc) {
  return [&svc](int64_t fd) { return svc.words_waiting(fd); };
}

// Hands the stored request of the slot to its lane. False when the lane's
// channel is full: the slot then waits at the lane's head.
bool hand_over(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t lane) {
  auto& off = st.offload;
  offload::OffloadPool& pool = *off.pool;
  if (pool.lane_is_executor(lane)) {
    if (static_cast<size_t>(slot) < pool.slot_lane.size()) pool.slot_lane[static_cast<size_t>(slot)] = lane;
    off.to_worker(slot, lane);
    // A request read straight after its accept has no read interest yet;
    // its client's close must still reach the task.
    if (st.read_registered[slot] == 0) watch_for_close(b, st, slot);
    if (svc.direct_job(slot)) return true;
    if (!off.queue_submit(slot, lane)) return true;
    const std::vector<int64_t> unsent = off.flush_lane(lane, held_by(svc));
    wait_again(b, st, unsent);
    return unsent.empty();
  }
  const auto& entry = pool.requests[static_cast<size_t>(slot)];
  if (entry && pool.submit(slot, entry->uri.path)) {
    off.to_worker(slot, lane);
    return true;
  }
  start_waiting(b, st, slot, lane, true);
  if (entry) {
    off.set_full(lane, true);
    watch_lane_room(b, st, lane);
  }
  return false;
}

}  // namespace

void _process_request(Backend& b, int64_t slot, int64_t fd, HTTPService& svc, LoopState& st) {
  ConnectionProvision& p = st.provision_pool[slot];
  clear_slot_lane(st, slot);
  header::ParsedRequestHeaders parsed = std::move(*p.parsed);
  p.parsed.reset();
  Bytes body;
  if (p.body) {
    const auto start = static_cast<size_t>(p.body->start);
    const auto end = start + static_cast<size_t>(p.body->expected);
    if (end <= p.buffer.size())
      body.assign(p.buffer.begin() + static_cast<std::ptrdiff_t>(start),
                  p.buffer.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // An HTTP/1.0 peer that sent a Transfer-Encoding may not frame the next
  // request the way it framed this one.
  const bool sent_coding = parsed.headers.contains("transfer-encoding");
  std::optional<HTTPRequest> built;
  try {
    built.emplace(HTTPRequest::from_parsed(st.address, std::move(parsed), std::move(body), st.config.max_uri_length));
  } catch (...) {
    early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
    return;
  }
  HTTPRequest& request = *built;
  request.slot = slot;
  request.peer_address = p.peer_address;
  request.peer_port = p.peer_port;

  p.close_after = !st.keep_alive || request.headers.lists_token("connection", "close");
  if (request.protocol == "HTTP/1.0" && sent_coding) p.close_after = true;
  st.offload.is_head[slot] = request.method == "HEAD";
  st.offload.is_http11[slot] = request.protocol == "HTTP/1.1";
  if (st.config.access_log) {
    p.log_method = request.method;
    p.log_path = request.uri.path;
  }

  if (st.config.metrics && request.uri.path == "/__metrics") {
    built.reset();
    HTTPResponse page = metrics_page(svc, st);
    p.close_after = false;
    _finish_response(b, slot, fd, svc, st, std::move(page));
    return;
  }

  std::optional<HTTPResponse> response;
  if (svc.local_routes_first()) {
    try {
      response = svc.serve_local(request);
    } catch (...) {
      response.reset();
    }
  }
  auto& off = st.offload;
  if (!response && off.pool && slot < off.pool->n_slots) {
    offload::OffloadPool& pool = *off.pool;
    int64_t lane = 0;
    if (pool.lane_count() >= 2) {
      lane = offload::match_path_prefix(pool.lane_prefixes, request.uri.path);
      if (lane < 0) lane = 0;
    }
    if (pool.lane_down(lane)) {
      response = lane_down_response();
    } else if (pool.submit_write_fd(lane) >= 0) {
      // A lane that threads serve: its requests run there, never here. The
      // store entry is written before any datagram can name the slot.
      auto& entry = pool.requests[static_cast<size_t>(slot)];
      entry.reset();
      entry.emplace(std::move(request));
      built.reset();
      st.idle_deadline_ns[slot] = 0;
      if (off.has_room(lane)) {
        (void)hand_over(b, svc, st, slot, lane);
      } else {
        start_waiting(b, st, slot, lane, false);
      }
      return;
    }
  }
  if (!response) response = run_func(svc, *built, p);
  HTTPResponse answer = svc.after_response(built->method, built->uri.path, std::move(*response));
  built.reset();
  _finish_response(b, slot, fd, svc, st, std::move(answer));
}

void detail::hand_waiting(Backend& b, HTTPService& svc, LoopState& st) {
  auto& off = st.offload;
  if (!off.pool) return;
  for (int64_t lane = 0; off.waiting.total() != 0 && lane < off.waiting.lane_count(); ++lane) {
    while (off.waiting.size(lane) != 0 && off.below_cap(lane) && !off.is_full(lane)) {
      const int64_t slot = off.waiting.pop_front(lane);
      off.parked[slot] = 0;
      if (!hand_over(b, svc, st, slot, lane)) break;
    }
  }
  if (off.queued != 0) wait_again(b, st, off.flush_submits(held_by(svc)));
}

void detail::waiting_readable(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd, bool eof) {
  // The client is gone: no work reaches the application for it. Other
  // bytes stay in the socket until the request has been answered.
  if (eof) {
    _close_slot(b, svc, st, slot, fd);
  } else {
    watch_for_close_only(b, st, slot);
  }
}

void detail::with_worker_readable(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd, bool eof) {
  ConnectionProvision& p = st.provision_pool[slot];
  auto& off = st.offload;
  const int64_t lane = off.worker_lane[slot];
  const bool executor = off.pool != nullptr && off.pool->lane_is_executor(lane);
  if (!eof) {
    // Pipelined bytes wait for the answer; a blocking worker cannot be
    // told of a close, so only an executor's slot goes on being watched.
    if (executor) {
      watch_for_close_only(b, st, slot);
    } else {
      drop_read(b, st, slot, fd);
    }
    return;
  }
  p.peer_gone = true;
  drop_read(b, st, slot, fd);
  if (!executor || p.state == SSE_HELD || p.state == WEBSOCKET) return;
  // The job must be on its way before the word that its client left: the
  // executor takes a disconnect that precedes a job for the previous
  // connection's.
  if (off.queued != 0) wait_again(b, st, off.flush_submits(held_by(svc)));
  if (is_waiting(st, slot)) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  if (is_parked(st, slot)) svc.request_client_gone(slot, lane);
}

}  // namespace vintra_http::event_loop
