// Closing a connection, and the shutdown drain that lets responses in
// progress finish before the loop ends.
#include "vintra_http/event_loop/loop_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vintra_http/broadcast.hpp"
#include "vintra_http/http/chunked.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop {

using namespace detail;

void _close_slot(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  // The worker of a stream cut here hears that its client is gone; acks
  // for the stream's last bytes would tell it nothing more.
  drop_stream_acks(st, slot);
  if (is_waiting(st, slot)) {
    // Nothing of it reached a worker: the request goes with the connection.
    st.offload.waiting.remove(slot);
    st.offload.parked[slot] = 0;
    st.offload.pool->discard(slot);
  }
  // A stream registered with the service ends with the connection even when
  // its head never went out (a 500 in its place, or a close before it).
  if (st.is_sse[slot] || st.is_ws[slot] || svc.is_slot_streaming(slot)) svc.sse_slot_disconnected(slot);
  const auto ufd = static_cast<uint64_t>(fd);
  if (st.read_registered[slot]) b.try_delete_read(fd);
  (void)reg(b, ufd, kq::EVFILT_WRITE, kq::EV_DELETE);
  b.try_delete_timer(BODY_TIMER_BASE + ufd);
  b.try_delete_timer(HEARTBEAT_TIMER_BASE + ufd);
  st.is_sse[slot] = 0;
  st.is_ws[slot] = 0;
  st.read_registered[slot] = 0;
  st.ws_states[slot].reset();
  ConnectionProvision& p = st.provision_pool[slot];
  release_file_body(p);
  // Closing sends what a "more follows" send left queued.
  if (st.held_back_fd == fd) st.held_back_fd = -1;
  ::close(static_cast<int>(fd));
  st.slot_fd[slot] = -1;
  if (ufd < st.fd_to_slot.size()) st.fd_to_slot[ufd] = -1;
  st.idle_slots.remove(slot);
  p.prepare_for_new_request(false);
  p.requests_served = 0;
  // Give back what one large request or response grew, keep the usual size.
  const auto keep = static_cast<size_t>(st.provision_pool.buffer_size());
  Bytes& out = st.outbox[slot];
  if (p.buffer.capacity() > kShrinkAbove || out.capacity() > kShrinkAbove || p.spare_outbox.capacity() > kShrinkAbove)
    st.trim_wanted = true;
  if (p.buffer.capacity() > kShrinkAbove) {
    Bytes fresh;
    fresh.reserve(keep);
    p.buffer.swap(fresh);
  }
  if (out.capacity() > kShrinkAbove) Bytes().swap(out);
  if (p.spare_outbox.capacity() == 0) p.spare_outbox.swap(out);
  out.clear();
  if (p.spare_outbox.capacity() > kShrinkAbove) {
    Bytes fresh;
    fresh.reserve(keep);
    p.spare_outbox.swap(fresh);
  }
  // A parked slot stays taken until its worker's answer has been collected;
  // otherwise that answer would reach the next connection of the slot.
  if (!is_parked(st, slot)) {
    clear_slot_lane(st, slot);
    st.provision_pool.release(slot);
  }
  st.active -= 1;
  st.server_metrics.closes_total += 1;
}

namespace {

struct Discarded {
  bool ended;  // the client's side has ended: end of stream or an error
  bool some;   // bytes were dropped
};

// Reads and drops what the socket holds; stops when it would block, or
// after a bounded number of reads so that one sender cannot hold the loop.
Discarded discard_input(LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto cap = static_cast<size_t>(std::max<int64_t>(st.provision_pool.buffer_size(), 4096));
  if (p.recv_chunk.size() < cap) p.recv_chunk.resize(cap);
  Discarded d{false, false};
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(static_cast<int>(fd), p.recv_chunk.data(), cap, 0);
    if (n > 0) {
      d.some = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    d.ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    return d;
  }
  return d;
}

}  // namespace

// Closing a socket while request bytes sit unread in it sends a reset, and a
// reset makes the client's kernel throw away the response it has not read
// yet. So the write side is shut first (the response, then a FIN) and what
// the client still sends is read and dropped until it closes or time is up.
// A client whose request was read whole and that sent nothing more is not
// waited for.
void detail::close_gracefully(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd,
                              bool more_expected) {
  // Held streams and WebSockets end their own way; a parked slot is not ours.
  if (st.is_sse[slot] || st.is_ws[slot] || is_parked(st, slot) || ::shutdown(static_cast<int>(fd), SHUT_WR) != 0) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  const Discarded d = discard_input(st, slot, fd);
  if (d.ended || (!d.some && !more_expected)) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  ConnectionProvision& p = st.provision_pool[slot];
  release_file_body(p);
  p.state = LINGERING;
  st.idle_deadline_ns[slot] = 0;
  (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_DELETE);
  b.try_add_timer(BODY_TIMER_BASE + static_cast<uint64_t>(fd), kLingerMs);
  if (!want_read(b, st, slot, fd)) _close_slot(b, svc, st, slot, fd);
}

void detail::linger_read(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  if (discard_input(st, slot, fd).ended) _close_slot(b, svc, st, slot, fd);
}

bool detail::linger_expired(Backend& b, HTTPService& svc, LoopState& st, uint64_t ident) {
  if (ident < BODY_TIMER_BASE || ident >= BODY_TIMER_BASE + TIMER_RANGE) return false;
  const int64_t slot = slot_of_fd(st, ident - BODY_TIMER_BASE);
  if (slot == -1 || st.provision_pool[slot].state != LINGERING) return false;
  _close_slot(b, svc, st, slot, st.slot_fd[slot]);
  return true;
}

void _close_between_requests(Backend& b, HTTPService& svc, LoopState& st, int64_t count) {
  for (int64_t slot = 0; slot < count; ++slot) {
    const int64_t fd = st.slot_fd[slot];
    if (fd == -1 || is_parked(st, slot)) continue;
    ConnectionProvision& p = st.provision_pool[slot];
    if (p.state == READING_HEADERS && p.buffer.empty()) _close_slot(b, svc, st, slot, fd);
  }
}

namespace {

// How long the loop may go without knowing whether a stop came in: one
// look at the pipe at most this often costs nothing next to the work that
// makes it worth looking.
constexpr int64_t kStopLookNs = 1000000;

}  // namespace

bool detail::stop_arrived(LoopState& st) {
  if (st.draining || st.shutdown_fd < 0) return st.draining;
  const int64_t now = monotonic_ns();
  if (now - st.stop_looked_ns < kStopLookNs) return false;
  st.stop_looked_ns = now;
  pollfd pipe{static_cast<int>(st.shutdown_fd), POLLIN, 0};
  if (::poll(&pipe, 1, 0) > 0 && (pipe.revents & (POLLIN | POLLHUP)) != 0) st.draining = true;
  return st.draining;
}

namespace {

// A client taken with no slot yet goes as one still in the listen queue
// goes when the listener closes.
void drop_taken_unplaced(LoopState& st) {
  if (!st.taken_unplaced) return;
  ::close(st.taken_unplaced->fd);
  st.taken_unplaced.reset();
}

}  // namespace

void _shutdown_begin(HTTPService& svc, Backend& b, LoopState& st) {
  st.draining = true;
  if (st.offload.pool) st.offload.pool->drain_begun.store(true, std::memory_order_release);
  b.try_delete_read(st.listen_fd);
  ::close(static_cast<int>(st.listen_fd));
  st.accept_pending = false;
  drop_taken_unplaced(st);
  // The pipe stays readable and nobody reads the stream channel now: neither
  // may wake the drain's waits. The bus lane is still read: a view finishing
  // in the drain may publish, and its publisher waits for the lane to drain.
  for (int64_t fd : {st.shutdown_fd, st.stream_fd})
    if (fd >= 0) b.try_delete_read(fd);
  farewell_pass(b, svc, st);
  _close_between_requests(b, svc, st, st.max_connections);
  st.drain_start_ns = monotonic_ns();
}

bool _shutdown_step(HTTPService& svc, Backend& b, LoopState& st, int64_t timeout_ms) {
  if (st.active <= 0 && st.offload.in_flight < 1) return true;
  if (monotonic_ns() - st.drain_start_ns > kDrainNs) return true;
  // Waiting requests are handed over as their lanes free up, like in service.
  hand_waiting(b, svc, st);
  auto polled = b.poll(timeout_ms);
  if (!polled.ok()) throw polled.error();
  const int64_t n = polled.value();
  // Workers may still finish parked requests: their answers go out, and a
  // connection left idle by one is closed in this same turn.
  _service_completions(b, svc, st);
  hand_waiting(b, svc, st);
  _close_between_requests(b, svc, st, st.max_connections);
  for (int64_t i = 0; i < n; ++i) {
    const kq::KEvent& ev = b.events()[i];
    if (ev.flags & kq::EV_ERROR) continue;
    if (ev.filter == kq::EVFILT_WRITE) {
      channel_writable(svc, st, static_cast<int64_t>(ev.ident));
      // A response still being written is finished within the drain.
      on_writable(b, svc, st, static_cast<int64_t>(ev.ident));
    } else if (ev.filter == kq::EVFILT_READ && st.bus_fd >= 0 && static_cast<int64_t>(ev.ident) == st.bus_fd) {
      deliver_frames(b, svc, st, st.bus_fd);
    } else if (ev.filter == kq::EVFILT_READ) {
      // Only connections that are closing are read: their bytes are dropped.
      const int64_t slot = slot_of_fd(st, ev.ident);
      if (slot == -1) continue;
      if (is_waiting(st, slot)) {
        waiting_readable(b, svc, st, slot, static_cast<int64_t>(ev.ident), (ev.flags & kq::EV_EOF) != 0);
      } else if (st.provision_pool[slot].state == LINGERING) {
        linger_read(b, svc, st, slot, static_cast<int64_t>(ev.ident));
      } else {
        drop_read(b, st, slot, static_cast<int64_t>(ev.ident));
      }
    } else if (ev.filter == kq::EVFILT_TIMER) {
      (void)linger_expired(b, svc, st, ev.ident);
    }
  }
  send_pending_acks(b, svc, st);
  watch_service_channels(b, svc, st);
  return false;
}

void _shutdown_finish(HTTPService& svc, Backend& b, LoopState& st) {
  farewell_pass(b, svc, st);
  // The drain is over: what was still queued for a worker is not sent, its
  // connection closes unanswered with the others.
  if (st.offload.pool && st.offload.queued != 0) st.offload.unqueue_all();
}

void _run_shutdown(HTTPService& svc, Backend& b, LoopState& st) {
  _shutdown_begin(svc, b, st);
  while (!_shutdown_step(svc, b, st, 100)) {
  }
  _shutdown_finish(svc, b, st);
}

void _close_remaining(HTTPService& svc, Backend& b, LoopState& st) {
  drop_taken_unplaced(st);
  for (int64_t slot = 0; slot < st.max_connections; ++slot)
    if (st.slot_fd[slot] != -1) _close_slot(b, svc, st, slot, st.slot_fd[slot]);
  // Nobody reads the lane from here on: what it holds is lost, and counted.
  if (st.bus_fd >= 0) {
    b.try_delete_read(st.bus_fd);
    (void)broadcast::leave_lane(st.lane_drops, static_cast<int>(st.bus_fd));
  }
}

void detail::farewell_pass(Backend& b, HTTPService& svc, LoopState& st) {
  static constexpr uint8_t ws_close[] = {0x88, 0x02, 0x03, 0xE9};
  static constexpr std::string_view sse_close = ": close\n\n";
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    const int64_t fd = st.slot_fd[slot];
    if (fd == -1 || (!st.is_sse[slot] && !st.is_ws[slot])) continue;
    if (st.is_ws[slot]) {
      (void)send_bytes(fd, ws_close, sizeof ws_close);
    } else if (!channel_stream(st, slot)) {
      // A held event stream: the comment goes out in the body's own framing.
      if (st.offload.stream_chunked[slot]) {
        Bytes out;
        http::chunked::append_chunk_size(out, static_cast<int64_t>(sse_close.size()));
        out.insert(out.end(), sse_close.begin(), sse_close.end());
        out.push_back('\r');
        out.push_back('\n');
        const Bytes end = http::chunked::chunked_terminator();
        out.insert(out.end(), end.begin(), end.end());
        (void)send_bytes(fd, out.data(), out.size());
      } else {
        (void)send_bytes(fd, reinterpret_cast<const uint8_t*>(sse_close.data()), sse_close.size());
      }
    }
    // A streamed response gets no foreign bytes: the close cuts it short and
    // its framing stays valid, so the client sees a truncated body.
    _close_slot(b, svc, st, slot, fd);
  }
}

}  // namespace vintra_http::event_loop
