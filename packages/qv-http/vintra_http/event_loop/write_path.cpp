// The write path: a response is framed and sent, file bodies follow by
// sendfile, write readiness finishes what a send left over, and the
// connection goes back to reading, to its held stream, or closes.
#include "vintra_http/event_loop/loop_io.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "vintra_http/access_log.hpp"
#include "vintra_http/http/date.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop {

using namespace detail;

void detail::date_refresh(LoopState& st) {
  const auto now = static_cast<int64_t>(::time(nullptr));
  if (now != st.date_second) {
    st.date_second = now;
    st.date_header = http::date::http_date_from_unix(now);
  }
}

void _finish_response(Backend& b, int64_t slot, int64_t fd, HTTPService& svc, LoopState& st,
                      HTTPResponse response) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto& cfg = st.config;
  auto& off = st.offload;

  // Whether the connection ends with this response: the request's wish
  // (Connection: close, keep-alive off), the application's, the request
  // limit, or a stop, which lets no further request be read. A stream
  // keeps its connection until the stream ends. The stop is looked for
  // here, not only by the pass: the view just run may have held the loop
  // while it came, and the header is written now.
  const bool close_at_end = p.close_after || stop_arrived(st) ||
                            response.headers.lists_token("connection", "close") ||
                            (cfg.max_requests_per_connection >= 1 &&
                             p.requests_served + 1 >= cfg.max_requests_per_connection);
  if (response.streamed) {
    st.is_sse[slot] = 1;
    off.held_count += 1;
    p.close_after = false;
  }
  const bool upgrade = websocket::is_ws_upgrade_response(response);
  if (upgrade) {
    st.is_ws[slot] = 1;
    st.ws_states[slot].reset();
    p.close_after = false;
    response.headers.pop("content-length");
    response.headers.pop("content-type");
    off.held_count += 1;
  }
  if (!response.streamed && !upgrade && close_at_end) p.close_after = true;
  if (off.is_head[slot]) {
    Bytes().swap(response.body);
    response.held.reset();
    if (response.file_fd >= 0) {
      ::close(static_cast<int>(response.file_fd));
      response.file_fd = -1;
      response.file_length = 0;
    }
  }
  p.log_status = response.status_code;
  // Whatever an earlier stream on the slot left unacknowledged ended with it.
  drop_stream_acks(st, slot);
  if (response.streamed) {
    response.headers.pop("content-length");
    off.stream_id[slot] = response.stream_id;
    const int64_t status = response.status_code;
    const bool framed = channel_stream(st, slot) && off.is_http11[slot] && !(status >= 100 && status <= 199) &&
                        status != 204 && status != 304 && !upgrade && !off.is_head[slot];
    off.stream_chunked[slot] = framed ? 1 : 0;
    if (framed) response.headers.set_bytes("transfer-encoding", "chunked");
    // A worker's stream without chunked framing ends by closing.
    off.stream_close[slot] = channel_stream(st, slot) && (close_at_end || !framed) ? 1 : 0;
  } else {
    off.stream_chunked[slot] = 0;
    off.stream_close[slot] = 0;
    off.stream_id[slot] = 0;
    reset_slot_ack(st, slot);
  }
  if (upgrade) off.stream_id[slot] = response.stream_id;
  if (!upgrade)
    response.headers.set_bytes("connection", p.close_after || off.stream_close[slot] ? "close" : "keep-alive");
  if (!response.headers.get("date")) {
    date_refresh(st);
    response.headers.set_bytes("date", st.date_header);
  }
  // A body its producer holds goes out from there; a large one of ours is
  // kept apart the same way.
  http::held_body::HeldBody apart;
  if (!response.streamed && !upgrade) {
    if (!response.held.empty()) {
      apart = std::move(response.held);
    } else if (response.body.size() >= kBodyApartAt) {
      apart = http::held_body::HeldBody::of(std::move(response.body));
      response.body = Bytes();
    }
  }
  const int64_t file_fd = response.file_fd;
  const int64_t file_offset = response.file_offset;
  const int64_t file_length = response.file_length;
  response.file_fd = -1;

  Bytes spare = std::move(p.spare_outbox);
  p.spare_outbox = Bytes();
  st.outbox[slot] = HTTPResponse::encode_into(std::move(response), std::move(spare));

  st.bytes_sent[slot] = 0;
  release_file_body(p);
  p.file_sent = 0;
  p.body_apart = std::move(apart);
  if (file_fd >= 0) {
    p.file_fd = file_fd;
    p.file_offset = file_offset;
    p.file_remaining = file_length;
  }
  p.state = WRITING;
  start_write_clock(st, slot);

  Bytes& out = st.outbox[slot];
  if (!out.empty()) {
    // More bytes follow at once: a file range behind the head, or the
    // response to a request already buffered behind this one. The kernel
    // may then hold these back and send them together; whatever is held is
    // pushed by the next plain send or when the pipelined run ends.
    const bool more = !st.draining && !p.close_after && !st.is_sse[slot] && !st.is_ws[slot] &&
                      (p.file_remaining > 0 || !p.body_apart.empty() ||
                       static_cast<int64_t>(p.buffer.size()) > p.request_end);
    if (more) {
      push_held_back(st, fd);
      st.held_back_fd = fd;
    } else if (st.held_back_fd == fd) {
      st.held_back_fd = -1;
    }
    IoResult r = send_bytes(fd, out.data(), out.size(), more);
    if (r.kind == Io::Fail) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    st.bytes_sent[slot] = r.n;
  }
  if (st.bytes_sent[slot] == static_cast<int64_t>(out.size())) {
    int64_t pumped = _pump_body_fd(p, fd);
    if (pumped == 1) {
      _after_send(b, slot, fd, svc, st);
      return;
    }
    if (pumped == -1) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
  }
  if (!arm_write(b, st, slot, fd)) _close_slot(b, svc, st, slot, fd);
}

void detail::on_writable(Backend& b, HTTPService& svc, LoopState& st, int64_t fd) {
  const int64_t slot = slot_of_fd(st, static_cast<uint64_t>(fd));
  if (slot == -1) return;
  ConnectionProvision& p = st.provision_pool[slot];
  if (p.state != WRITING || is_parked(st, slot)) return;
  Bytes& out = st.outbox[slot];
  if (st.bytes_sent[slot] < static_cast<int64_t>(out.size())) {
    const auto from = static_cast<size_t>(st.bytes_sent[slot]);
    IoResult r = send_bytes(fd, out.data() + from, out.size() - from);
    if (r.kind == Io::Again) {
      b.try_add_write_oneshot(fd);
      drop_read(b, st, slot, fd);
      return;
    }
    if (r.kind == Io::Fail) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    st.bytes_sent[slot] += r.n;
    if (r.n > 0) start_write_clock(st, slot);
    if (st.bytes_sent[slot] < static_cast<int64_t>(out.size())) {
      if (!arm_write(b, st, slot, fd)) _close_slot(b, svc, st, slot, fd);
      return;
    }
    auto& off = st.offload;
    if (off.ack_on_send[slot] >= 1 && channel_stream(st, slot)) ack_or_keep(st, slot, off.ack_on_send[slot]);
    off.ack_on_send[slot] = 0;
  }
  const int64_t file_sent_before = p.file_sent;
  int64_t pumped = _pump_body_fd(p, fd);
  if (pumped == 0) {
    if (p.file_sent != file_sent_before) start_write_clock(st, slot);
    if (!arm_write(b, st, slot, fd)) _close_slot(b, svc, st, slot, fd);
    return;
  }
  if (pumped == -1) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  _after_send(b, slot, fd, svc, st);
  next_request_or_close(b, svc, st, slot);
}

void detail::next_request_or_close(Backend& b, HTTPService& svc, LoopState& st, int64_t slot) {
  const int64_t fd = st.slot_fd[slot];
  if (fd == -1) return;
  if (stop_arrived(st)) {
    // Shutting down: a connection whose response is out is not kept for
    // another request, pipelined or not.
    const ConnectionProvision& p = st.provision_pool[slot];
    if (p.state == READING_HEADERS && !is_parked(st, slot)) close_gracefully(b, svc, st, slot, fd, !p.buffer.empty());
    return;
  }
  _drain_pipelined(b, svc, st, slot, fd);
}

int64_t _pump_body_fd(ConnectionProvision& p, int64_t fd) {
  const auto apart = static_cast<int64_t>(p.body_apart.size());
  while (p.body_apart_sent < apart) {
    const ssize_t n = ::send(static_cast<int>(fd), p.body_apart.data() + p.body_apart_sent,
                             static_cast<size_t>(apart - p.body_apart_sent), MSG_NOSIGNAL);
    if (n > 0) {
      p.body_apart_sent += n;
      p.file_sent += n;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    release_file_body(p);
    return -1;
  }
  // Out whole: its memory goes back at once, not when the connection ends.
  if (apart > 0) {
    p.body_apart.reset();
    p.body_apart_sent = 0;
  }
  if (p.file_fd < 0) {
    release_file_body(p);
    return 1;
  }
  while (p.file_remaining >= 1) {
    off_t offset = static_cast<off_t>(p.file_offset);
    ssize_t n = ::sendfile(static_cast<int>(fd), static_cast<int>(p.file_fd), &offset,
                           static_cast<size_t>(p.file_remaining));
    if (n > 0) {
      p.file_offset += n;
      p.file_remaining -= n;
      p.file_sent += n;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // A failure, or a file shorter than its recorded range: the promised
    // length cannot be delivered, so the connection ends.
    release_file_body(p);
    return -1;
  }
  release_file_body(p);
  return 1;
}

void _after_send(Backend& b, int64_t slot, int64_t fd, HTTPService& svc, LoopState& st) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto& cfg = st.config;
  // The head and buffered body, and what sendfile sent of a file body.
  const int64_t sent = st.bytes_sent[slot] + p.file_sent;
  p.file_sent = 0;
  // A response is counted and logged once, when its head has gone out; the
  // end of a stream that follows is the same response.
  if (p.log_status != 0) {
    if (cfg.metrics) st.server_metrics.count_response(p.log_status, sent, st.active);
    if (cfg.access_log && !p.log_method.empty()) {
      const int64_t dur_us = (monotonic_ns() - st.request_start_ns[slot]) / 1000;
      vintra_http::access_log::log_access(p.log_method, p.log_path, p.log_status, dur_us, sent);
    }
    p.log_status = 0;
  }
  if (p.close_after) {
    if (st.is_ws[slot] && st.ws_states[slot].close_sent) {
      // Our close frame is out: wait up to 2 s for the client's own close.
      Bytes().swap(st.outbox[slot]);
      st.bytes_sent[slot] = 0;
      p.state = WEBSOCKET;
      if (st.idle_deadline_ns[slot] == 0) st.idle_deadline_ns[slot] = monotonic_ns() + kCloseLingerNs;
      (void)want_read(b, st, slot, fd);
      return;
    }
    close_gracefully(b, svc, st, slot, fd, static_cast<int64_t>(p.buffer.size()) > p.request_end);
    return;
  }
  if (cfg.max_requests_per_connection >= 1 && p.requests_served >= cfg.max_requests_per_connection) {
    close_gracefully(b, svc, st, slot, fd, static_cast<int64_t>(p.buffer.size()) > p.request_end);
    return;
  }
  if (st.is_ws[slot] || st.is_sse[slot]) {
    const bool ws = st.is_ws[slot] != 0;
    Bytes().swap(st.outbox[slot]);
    st.bytes_sent[slot] = 0;
    p.state = ws ? WEBSOCKET : SSE_HELD;
    // A WebSocket whose close frame is out keeps its linger deadline.
    if (!(ws && st.ws_states[slot].close_sent)) st.idle_deadline_ns[slot] = 0;
    if (!(ws && st.ws_states[slot].read_paused)) (void)want_read(b, st, slot, fd);
    if (cfg.heartbeat_ms >= 1)
      (void)reg(b, HEARTBEAT_TIMER_BASE + static_cast<uint64_t>(fd), kq::EVFILT_TIMER, kq::EV_ADD | kq::EV_ONESHOT,
                cfg.heartbeat_ms);
    return;
  }
  p.requests_served += 1;
  p.prepare_for_new_request(true);
  p.spare_outbox.swap(st.outbox[slot]);
  st.outbox[slot].clear();
  st.bytes_sent[slot] = 0;
  st.request_start_ns[slot] = 0;
  if (cfg.idle_timeout >= 1) st.idle_deadline_ns[slot] = monotonic_ns() + cfg.idle_timeout * kSecond;
  note_idle(st, slot);
  want_read(b, st, slot, fd);
}

}  // namespace vintra_http::event_loop
