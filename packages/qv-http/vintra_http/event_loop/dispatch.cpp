// Dispatch: a complete request goes to the loop's own metrics page, the
// service's local routes, a worker, or the application on this thread.
#include "vintra_http/event_loop/loop_io.hpp"

#include <exception>
#include <string>
#include <string_view>

#include "qv_core/out.hpp"
#include "vintra_http/http/common_response.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/offload/match.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop {

using namespace detail;

using http::request::HTTPRequest;

namespace {

HTTPResponse metrics_page(LoopState& st) {
  st.server_metrics.pool_available = st.provision_pool.available_count();
  st.server_metrics.active_connections = st.active;
  const std::string text = st.server_metrics.to_text();
  // Copied as bytes in one go (an iterator copy from char to uint8_t goes
  // byte by byte).
  HTTPResponse response(io::bytes::ByteView(std::string_view(text)), header::Headers(),
                        cookie::response_cookie_jar::ResponseCookieJar(), 200, "OK", "HTTP/1.1");
  response.headers.set_bytes("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  return response;
}

// A failing application is answered 500 and reported: without the line
// its error would vanish behind the status code. The line stays one line
// whatever the error text holds.
void report_raised(std::string_view what) {
  std::string line = "event loop: inline run raised: ";
  line.append(what);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  qv_core::print_line(line);
}

HTTPResponse run_func(HTTPService& svc, const HTTPRequest& request, ConnectionProvision& p) {
  try {
    return svc.func(request);
  } catch (const std::exception& e) {
    report_raised(e.what());
  } catch (...) {
    report_raised("unknown error");
  }
  p.close_after = true;
  return http::common_response::InternalError();
}

}  // namespace

void _process_request(Backend& b, int64_t slot, int64_t fd, HTTPService& svc, LoopState& st) {
  ConnectionProvision& p = st.provision_pool[slot];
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
  // An HTTP/1.0 peer that sent a Transfer-Encoding may not frame the next
  // request the way it framed this one.
  if (request.protocol == "HTTP/1.0" && request.headers.contains("transfer-encoding")) p.close_after = true;
  st.offload.is_head[slot] = request.method == "HEAD";
  st.offload.is_http11[slot] = request.protocol == "HTTP/1.1";
  if (st.config.access_log) {
    p.log_method = request.method;
    p.log_path = request.uri.path;
  }

  if (st.config.metrics && request.uri.path == "/__metrics") {
    built.reset();
    HTTPResponse page = metrics_page(st);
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
  if (!response && off.pool && slot < off.pool->n_slots && off.in_flight <= kOffloadCap - 1) {
    offload::OffloadPool& pool = *off.pool;
    int64_t lane = 0;
    if (pool.lane_count() >= 2) {
      lane = offload::match_path_prefix(pool.lane_prefixes, request.uri.path);
      if (lane < 0) lane = 0;
    }
    const std::string path = request.uri.path;
    // The store entry is written before any datagram can name the slot.
    auto& entry = pool.requests[static_cast<size_t>(slot)];
    entry.reset();
    entry.emplace(std::move(request));
    built.reset();
    auto park = [&] {
      off.parked[slot] = 1;
      st.idle_deadline_ns[slot] = 0;
      off.in_flight += 1;
    };
    if (pool.lane_is_executor(lane)) {
      if (static_cast<size_t>(slot) < pool.slot_lane.size()) pool.slot_lane[static_cast<size_t>(slot)] = lane;
      park();
      if (svc.direct_job(slot)) return;
      if (off.queue_submit(slot, lane)) _run_inline(b, svc, st, off.flush_lane(lane));
      return;
    }
    if (pool.submit(slot, path)) {
      park();
      return;
    }
    built.emplace(std::move(*entry));
    entry.reset();
  }
  if (!response) response = run_func(svc, *built, p);
  HTTPResponse answer = svc.after_response(built->method, built->uri.path, std::move(*response));
  built.reset();
  _finish_response(b, slot, fd, svc, st, std::move(answer));
}

void _run_inline(Backend& b, HTTPService& svc, LoopState& st, const std::vector<int64_t>& slots) {
  auto& off = st.offload;
  for (int64_t slot : slots) {
    if (slot < 0 || slot >= static_cast<int64_t>(st.slot_fd.size()) || !off.parked[slot]) continue;
    off.parked[slot] = 0;
    off.in_flight -= 1;
    auto& entry = off.pool->requests[static_cast<size_t>(slot)];
    std::optional<HTTPRequest> request = std::move(entry);
    entry.reset();
    if (st.slot_fd[slot] == -1) {
      request.reset();
      off.pool->discard(slot);
      st.provision_pool.release(slot);
      continue;
    }
    ConnectionProvision& p = st.provision_pool[slot];
    HTTPResponse response = request ? run_func(svc, *request, p) : http::common_response::InternalError();
    if (!request) p.close_after = true;
    const std::string method = request ? request->method : std::string();
    const std::string path = request ? request->uri.path : std::string();
    request.reset();
    HTTPResponse answer = svc.after_response(method, path, std::move(response));
    _finish_response(b, slot, st.slot_fd[slot], svc, st, std::move(answer));
    next_request_or_close(b, svc, st, slot);
  }
}

}  // namespace vintra_http::event_loop
