// The read path: readiness on a connection, the request head, the body's
// intake, and requests pipelined behind the one just answered.
#include "vintra_http/event_loop/loop_io.hpp"

#include <sys/ioctl.h>

#include "vintra_http/header.hpp"
#include "vintra_http/http/chunked.hpp"
#include "vintra_http/http/common_response.hpp"

namespace vintra_http::event_loop {

using namespace detail;

namespace {

void read_body(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);
void take_body_bytes(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);

void body_timer_add(Backend& b, const LoopState& st, int64_t fd) {
  if (st.config.body_timeout >= 1) b.try_add_timer(BODY_TIMER_BASE + static_cast<uint64_t>(fd), st.config.body_timeout * 1000);
}

void body_timer_delete(Backend& b, const LoopState& st, int64_t fd) {
  if (st.config.body_timeout >= 1) b.try_delete_timer(BODY_TIMER_BASE + static_cast<uint64_t>(fd));
}

// Decodes the chunked bytes behind what was decoded so far. Returns the
// decoder's result; the buffer is cut behind the decoded bytes and their tail.
int64_t decode_chunked(ConnectionProvision& p) {
  server::BodySpan& body = *p.body;
  const auto from = static_cast<size_t>(body.start + body.received);
  auto [result, decoded] = http::chunked::HTTPChunkedDecoder::decode(
      p.chunked_decoder, std::span<uint8_t>(p.buffer.data() + from, p.buffer.size() - from));
  if (result == -1) return -1;
  p.buffer.resize(from + static_cast<size_t>(decoded + p.chunked_decoder.tail_length));
  body.received += decoded;
  return result;
}

// The limits a chunked body is held to while it arrives. Its decoded bytes
// count against max_body like a content-length body's; its framing does
// not, so a body of exactly max_body sent in one chunk is accepted.
bool chunked_too_large(const ConnectionProvision& p, const server_config::ServerConfig& c) {
  return p.body->received > c.max_body || p.chunked_decoder.consumed_total > 2 * c.max_body;
}

void body_complete(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  body_timer_delete(b, st, fd);
  st.provision_pool[slot].state = DISPATCHED;
  _process_request(b, slot, fd, svc, st);
}

// A completed chunked body: decoded in place, now an ordinary span.
void chunked_finished(ConnectionProvision& p) {
  server::BodySpan& body = *p.body;
  p.request_end = body.start + body.received;
  body = server::BodySpan{body.received, body.received, body.start, false};
}

// Reads what the socket holds until the head ends, the socket is empty or
// the bytes are past the head limit; true when a whole head is buffered.
bool head_waiting(LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto chunk = static_cast<size_t>(st.provision_pool.buffer_size());
  for (;;) {
    if (!p.buffer.empty()) {
      if (header::find_header_end(p.buffer, p.header_scan_from)) return true;
      p.header_scan_from = static_cast<int64_t>(p.buffer.size());
    }
    if (static_cast<int64_t>(p.buffer.size()) > st.config.max_header_bytes) return false;
    IoResult r = recv_append(fd, p.recv_chunk, chunk, p.buffer);
    if (r.kind != Io::Ok) return false;
    if (r.n == 0) {
      // Nothing more will come, and what came was searched above.
      p.peer_gone = true;
      return false;
    }
  }
}

// Ends a connection whose request ran out of time.
void timed_out(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  if (st.provision_pool[slot].requests_served == 0) {
    early_error(b, svc, st, slot, fd, http::common_response::RequestTimeout());
  } else {
    _close_slot(b, svc, st, slot, fd);
  }
}

}  // namespace

void detail::head_time_up(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  if (!head_waiting(st, slot, fd)) {
    timed_out(b, svc, st, slot, fd);
    return;
  }
  _handle_read_headers(b, svc, st, slot, fd);
  _drain_pipelined(b, svc, st, slot, fd);
}

void detail::idle_time_up(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  int unread = 0;
  const bool came = !st.provision_pool[slot].buffer.empty() ||
                    (::ioctl(static_cast<int>(fd), FIONREAD, &unread) == 0 && unread > 0);
  // From a stop on no request is read: the connection goes as idle.
  if (!came || st.draining) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  _handle_read_headers(b, svc, st, slot, fd);
  _drain_pipelined(b, svc, st, slot, fd);
}

void detail::body_time_up(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto chunk = static_cast<size_t>(st.provision_pool.buffer_size());
  for (;;) {
    IoResult r = recv_append(fd, p.recv_chunk, chunk, p.buffer);
    if (r.kind != Io::Ok || r.n == 0) break;
    if (static_cast<int64_t>(p.buffer.size()) > buffered_cap(st.config)) {
      early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
      return;
    }
    take_body_bytes(b, svc, st, slot, fd);
    // Complete (and dispatched), or refused.
    if (st.slot_fd[slot] == -1 || st.provision_pool[slot].state != READING_BODY) {
      _drain_pipelined(b, svc, st, slot, fd);
      return;
    }
  }
  timed_out(b, svc, st, slot, fd);
}

// ---- readiness -------------------------------------------------------------------

void detail::on_readable(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd, bool eof) {
  ConnectionProvision& p = st.provision_pool[slot];
  if (p.state == LINGERING) {
    linger_read(b, svc, st, slot, fd);
    return;
  }
  if (is_waiting(st, slot)) {
    waiting_readable(b, svc, st, slot, fd, eof);
    return;
  }
  if (is_parked(st, slot)) {
    with_worker_readable(b, svc, st, slot, fd, eof);
    return;
  }
  if (st.draining) {
    // Nothing is read during the drain; keep the socket from waking the wait.
    drop_read(b, st, slot, fd);
    return;
  }
  if (eof) {
    if (p.state == SSE_HELD || p.state == WEBSOCKET) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    p.close_after = true;
    p.peer_gone = true;
  }
  switch (p.state) {
    case READING_HEADERS:
      _handle_read_headers(b, svc, st, slot, fd);
      _drain_pipelined(b, svc, st, slot, fd);
      break;
    case READING_BODY:
      read_body(b, svc, st, slot, fd);
      break;
    case SSE_HELD:
      _close_slot(b, svc, st, slot, fd);
      break;
    case WEBSOCKET:
      read_websocket(b, svc, st, slot, fd);
      break;
    default:
      // Dispatched or writing: the socket is read again once the response is
      // out; until then its read interest goes.
      drop_read(b, st, slot, fd);
      _drain_pipelined(b, svc, st, slot, fd);
      break;
  }
}

// ---- the head --------------------------------------------------------------------

void _handle_read_headers(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto& cfg = st.config;
  const int64_t served_at_start = p.requests_served;

  // The request's start is stamped whether or not heads are timed: the
  // access log measures every request from it.
  const int64_t now = monotonic_ns();
  if (st.request_start_ns[slot] == 0) st.request_start_ns[slot] = now;
  // Time is up unless the head is whole by now: a busy loop may look late
  // at bytes that came in time.
  if (cfg.header_timeout >= 1 && (now - st.request_start_ns[slot]) / kSecond >= cfg.header_timeout &&
      !head_waiting(st, slot, fd)) {
    early_error(b, svc, st, slot, fd, http::common_response::RequestTimeout());
    return;
  }

  // A pipelined head that is already complete needs no receive first: bytes
  // still in the socket are read at its next readiness. This saves one
  // failing receive per pipelined request.
  std::optional<int64_t> end;
  if (!p.buffer.empty()) {
    end = header::find_header_end(p.buffer, p.header_scan_from);
    if (!end) p.header_scan_from = static_cast<int64_t>(p.buffer.size());
  }
  if (!end) {
    IoResult r = recv_append(fd, p.recv_chunk, static_cast<size_t>(st.provision_pool.buffer_size()), p.buffer);
    if (r.kind == Io::Fail || (r.kind == Io::Ok && r.n == 0 && p.buffer.empty())) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    if (r.kind == Io::Again && p.buffer.empty()) return;
    if (r.kind == Io::Ok && r.n == 0) p.peer_gone = true;
  }
  // The request has started: from here its head, body and response are
  // timed by their own limits, not by idleness.
  st.idle_deadline_ns[slot] = 0;

  [&] {
    if (static_cast<int64_t>(p.buffer.size()) > buffered_cap(cfg)) {
      early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
      return;
    }
    if (!end) end = header::find_header_end(p.buffer, p.header_scan_from);
    if (!end) {
      // A head that has not ended is already too long: refuse it now rather
      // than buffer up to the body's cap for every such connection.
      if (static_cast<int64_t>(p.buffer.size()) > cfg.max_header_bytes)
        early_error(b, svc, st, slot, fd, header_fields_too_large());
      return;
    }
    const int64_t head_length = *end;
    if (head_length > cfg.max_header_bytes) {
      early_error(b, svc, st, slot, fd, header_fields_too_large());
      return;
    }
    auto parsed = header::parse_request_headers(
        header::ByteView(p.buffer.data(), head_length), p.header_scan_from);
    if (!parsed.ok()) {
      early_error(b, svc, st, slot, fd,
                  parsed.error() == header::HeadError::UnsupportedCoding ? http::common_response::NotImplemented()
                                                                          : http::common_response::BadRequest());
      return;
    }
    if (static_cast<int64_t>(parsed->path.size()) > cfg.max_uri_length) {
      early_error(b, svc, st, slot, fd, http::common_response::URITooLong());
      return;
    }
    const int64_t content_length = parsed->headers.content_length();
    const bool chunked = parsed->is_chunked_body();
    if (!chunked && content_length > cfg.max_body) {
      early_error(b, svc, st, slot, fd, http::common_response::PayloadTooLarge());
      return;
    }
    p.parsed = std::move(parsed.value());

    if (content_length < 1 && !chunked) {
      p.request_end = head_length;
      p.state = DISPATCHED;
      _process_request(b, slot, fd, svc, st);
      return;
    }

    if (auto expect = p.parsed->headers.get("expect"); expect && *expect == "100-continue") {
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)send_bytes(fd, reinterpret_cast<const uint8_t*>(interim.data()), interim.size());
    }
    if (chunked) {
      p.body = server::BodySpan{cfg.max_body, 0, head_length, true};
      p.request_end = 0;
    } else {
      p.body = server::BodySpan{content_length, 0, head_length, false};
      p.request_end = head_length + content_length;
    }
    p.state = READING_BODY;
    body_timer_add(b, st, fd);
    // Body bytes that came with the head go the same way as later reads.
    take_body_bytes(b, svc, st, slot, fd);
  }();

  // Tail.
  if (st.slot_fd[slot] != -1) {
    ConnectionProvision& q = st.provision_pool[slot];
    if (q.peer_gone && q.state == READING_HEADERS) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    if (q.state == READING_HEADERS || q.state == READING_BODY) {
      (void)want_read(b, st, slot, fd);
    }
  }
  if (p.requests_served == served_at_start) p.header_scan_from = static_cast<int64_t>(p.buffer.size());
}

// ---- the body --------------------------------------------------------------------

namespace {

// Takes the body bytes the buffer holds behind those taken so far: a
// content-length body counts them, a chunked one is decoded in place and
// held to its limits. The request is dispatched once its body is complete.
void take_body_bytes(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  server::BodySpan& body = *p.body;
  const auto buffered = static_cast<int64_t>(p.buffer.size());
  if (!body.chunked) {
    body.received = buffered - body.start;
    if (body.received >= body.expected) body_complete(b, svc, st, slot, fd);
    return;
  }
  if (buffered <= body.start + body.received) return;
  const int64_t result = decode_chunked(p);
  if (result == -1) {
    early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
    return;
  }
  if (chunked_too_large(p, st.config)) {
    early_error(b, svc, st, slot, fd, http::common_response::PayloadTooLarge());
    return;
  }
  if (result >= 0) {
    chunked_finished(p);
    body_complete(b, svc, st, slot, fd);
  }
}

void read_body(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto& cfg = st.config;
  IoResult r = recv_append(fd, p.recv_chunk, static_cast<size_t>(st.provision_pool.buffer_size()), p.buffer);
  if (r.kind == Io::Again) return;
  if (r.kind == Io::Fail || r.n == 0) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  if (static_cast<int64_t>(p.buffer.size()) > buffered_cap(cfg)) {
    early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
    return;
  }
  take_body_bytes(b, svc, st, slot, fd);
  if (st.slot_fd[slot] != -1 && st.provision_pool[slot].state == READING_BODY) (void)want_read(b, st, slot, fd);
  _drain_pipelined(b, svc, st, slot, fd);
}

}  // namespace

// ---- pipelined requests --------------------------------------------------------

void _drain_pipelined(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  for (;;) {
    if (st.slot_fd[slot] == -1 || is_parked(st, slot)) break;
    ConnectionProvision& p = st.provision_pool[slot];
    if (p.state != READING_HEADERS || p.buffer.empty()) break;
    const int64_t served = p.requests_served;
    _handle_read_headers(b, svc, st, slot, fd);
    if (st.slot_fd[slot] == -1 || st.provision_pool[slot].requests_served == served) break;
  }
  // The run is over: a response sent as "more follows" must not wait for
  // a request that is not there yet.
  push_held_back(st);
}

}  // namespace vintra_http::event_loop
