// Held streams: the walk that moves queued stream bytes onto their sockets,
// heartbeats, and the reads of open WebSockets.
#include "vintra_http/event_loop/loop_io.hpp"

#include <algorithm>
#include <utility>

#include "vintra_http/c/socket.hpp"
#include "vintra_http/http/chunked.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop {

using namespace detail;

namespace csock = vintra_http::c::socket;

namespace {

constexpr std::string_view kSseHeartbeat = ": heartbeat\n\n";

void back_to_held(LoopState& st, int64_t slot) {
  st.provision_pool[slot].state = st.is_ws[slot] ? WEBSOCKET : SSE_HELD;
}

// The write path finishes what one send left over; read interest goes
// meanwhile and _after_send brings it back.
void leave_for_write_path(Backend& b, LoopState& st, int64_t slot, int64_t fd) {
  (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_ADD | kq::EV_ONESHOT);
  drop_read(b, st, slot, fd);
}

// A finished stream that has no chunked framing to end it.
void end_stream(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  if (st.is_ws[slot] && st.config.idle_timeout >= 1) {
    st.ws_states[slot].close_sent = true;
    if (st.idle_deadline_ns[slot] == 0) st.idle_deadline_ns[slot] = monotonic_ns() + kCloseLingerNs;
    (void)want_read(b, st, slot, fd);
    st.provision_pool[slot].state = WEBSOCKET;
    return;
  }
  _close_slot(b, svc, st, slot, fd);
}

}  // namespace

// Moves what the service queued for each held slot onto its socket.
void detail::held_walk(Backend& b, HTTPService& svc, LoopState& st) {
  auto& off = st.offload;
  if (off.held_count <= 0 && !(off.pool && off.pool->streaming)) return;
  int64_t held = 0;
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    if (st.is_sse[slot] || st.is_ws[slot]) held += 1;
    const int64_t fd = st.slot_fd[slot];
    ConnectionProvision& p = st.provision_pool[slot];
    const bool selected = ((st.is_sse[slot] && p.state == SSE_HELD) ||
                           (st.is_ws[slot] && p.state == WEBSOCKET && !st.ws_states[slot].close_sent)) &&
                          fd != -1 && !off.parked[slot];
    if (!selected) continue;
    const bool channel = channel_stream(st, slot);
    Bytes data = svc.sse_drain_slot(slot);
    const auto data_size = static_cast<int64_t>(data.size());
    // Only after the drain: draining may end a stream marked to close.
    const bool finished = channel && !svc.is_slot_streaming(slot);
    Bytes out;
    if (off.stream_chunked[slot]) {
      append_chunk(out, data);
      if (finished) {
        const Bytes end = http::chunked::chunked_terminator();
        out.insert(out.end(), end.begin(), end.end());
      }
    } else {
      out = std::move(data);  // one held slot's bytes, every pass: no copy
    }
    if (out.empty()) {
      if (!finished) continue;
      off.stream_id[slot] = 0;
      end_stream_acks(st, slot);
      end_stream(b, svc, st, slot, fd);
      continue;
    }
    Bytes& box = st.outbox[slot];
    box = std::move(out);
    st.bytes_sent[slot] = 0;
    off.ack_on_send[slot] = channel ? data_size : 0;
    p.state = WRITING;
    start_write_clock(st, slot);
    IoResult r = send_bytes(fd, box.data(), box.size());
    if (r.kind == Io::Ok) st.bytes_sent[slot] = r.n;
    if (st.bytes_sent[slot] == static_cast<int64_t>(box.size())) {
      off.ack_on_send[slot] = 0;
      if (channel && data_size > 0) ack_or_keep(st, slot, data_size);
      if (!finished) {
        back_to_held(st, slot);
        continue;
      }
      off.stream_id[slot] = 0;
      end_stream_acks(st, slot);
      if (off.stream_chunked[slot]) {
        st.is_sse[slot] = 0;
        off.stream_chunked[slot] = 0;
        if (off.stream_close[slot]) p.close_after = true;
        _after_send(b, slot, fd, svc, st);
        next_request_or_close(b, svc, st, slot);
        continue;
      }
      end_stream(b, svc, st, slot, fd);
      continue;
    }
    // Left over (a short send or an error): the write path takes it from here.
    if (finished) {
      off.stream_id[slot] = 0;
      end_stream_acks(st, slot);
      if (off.stream_chunked[slot]) {
        st.is_sse[slot] = 0;
        off.stream_chunked[slot] = 0;
        if (off.stream_close[slot]) p.close_after = true;
      } else {
        p.close_after = true;
        if (st.is_ws[slot] && st.config.idle_timeout >= 1) st.ws_states[slot].close_sent = true;
      }
    }
    leave_for_write_path(b, st, slot, fd);
  }
  off.held_count = held;
}

// A burst of frames queued for a fast reader goes out as it arrives: only
// bytes the client has not taken count against the slot's cap. Only plain
// holds (output the service produces, no worker stream and no framing)
// are flushed; a failed send is left to the write path, which closes.
int64_t detail::flush_held_slot(Backend& b, HTTPService& svc, LoopState& st, int64_t slot) {
  if (slot < 0 || slot >= st.max_connections) return -1;
  const int64_t fd = st.slot_fd[slot];
  if (fd == -1 || is_parked(st, slot) || channel_stream(st, slot) || st.offload.stream_chunked[slot]) return -1;
  ConnectionProvision& p = st.provision_pool[slot];
  if (!st.is_sse[slot] && !st.is_ws[slot]) return -1;
  Bytes& box = st.outbox[slot];
  if (p.state == WRITING) return static_cast<int64_t>(box.size()) - st.bytes_sent[slot];
  const bool ready = (st.is_sse[slot] && p.state == SSE_HELD) ||
                     (st.is_ws[slot] && p.state == WEBSOCKET && !st.ws_states[slot].close_sent);
  if (!ready) return -1;
  Bytes data = svc.sse_drain_slot(slot);
  if (data.empty()) return 0;
  box = std::move(data);
  st.bytes_sent[slot] = 0;
  st.offload.ack_on_send[slot] = 0;
  p.state = WRITING;
  start_write_clock(st, slot);
  IoResult r = send_bytes(fd, box.data(), box.size());
  if (r.kind == Io::Ok) st.bytes_sent[slot] = r.n;
  const int64_t unsent = static_cast<int64_t>(box.size()) - st.bytes_sent[slot];
  if (unsent == 0) {
    back_to_held(st, slot);
    return 0;
  }
  leave_for_write_path(b, st, slot, fd);
  return unsent;
}

void detail::send_pending_acks(Backend& b, HTTPService& svc, LoopState& st) {
  auto& off = st.offload;
  if (off.pending_ack_slots < 1) {
    off.pending_ack_order.clear();
    return;
  }
  std::vector<int64_t> order;
  order.swap(off.pending_ack_order);
  std::vector<std::pair<int64_t, int64_t>> acks;
  acks.reserve(order.size());
  std::vector<std::pair<int64_t, int64_t>> waiting;
  for (int64_t slot : order) {
    if (off.pending_ack[slot] < 1) continue;
    const int64_t bytes = off.pending_ack[slot];
    off.pending_ack[slot] = 0;
    off.pending_ack_slots -= 1;
    // A closed slot's bytes, or bytes with no channel to go to, are nobody's.
    if (st.slot_fd[slot] == -1 || off.pool == nullptr || off.pool->stream_write < 0) continue;
    const int64_t fd = off.pool->ack_fd_of(slot);
    if (fd < 0) continue;
    bool full = std::find(off.full_ack_fds.begin(), off.full_ack_fds.end(), fd) != off.full_ack_fds.end();
    if (!full && svc.words_waiting(fd)) {
      // A slot-closed ack still waits there: a new stream's acks on the
      // slot must not reach the thread before it. Tried again on room.
      full = true;
      if (reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_ADD | kq::EV_ONESHOT))
        off.full_ack_fds.push_back(fd);
    }
    (full ? waiting : acks).emplace_back(slot, bytes);
  }
  if (!acks.empty()) {
    const size_t full_before = off.full_ack_fds.size();
    off.pool->ack_streams(acks, off.full_ack_fds);
    // A channel found full is tried again once it has room, not every pass
    // (a registration that did not take leaves it to the next pass).
    for (size_t i = full_before; i < off.full_ack_fds.size();) {
      const int64_t fd = off.full_ack_fds[i];
      if (reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_ADD | kq::EV_ONESHOT)) {
        ++i;
      } else {
        off.full_ack_fds.erase(off.full_ack_fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const auto& [slot, bytes] : waiting) keep_pending_ack(st, slot, bytes);
  for (const auto& [slot, bytes] : acks) keep_pending_ack(st, slot, bytes);
}

void detail::watch_service_channels(Backend& b, HTTPService& svc, LoopState& st) {
  // Offered room at once: the next pass finds out whether they still wait.
  for (int64_t fd : std::exchange(st.service_unwatched, {})) svc.channel_room(fd);
  for (int64_t fd : svc.take_channels_waiting()) {
    if (std::find(st.service_watched.begin(), st.service_watched.end(), fd) != st.service_watched.end()) continue;
    if (fd >= 0 && reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_ADD | kq::EV_ONESHOT)) {
      st.service_watched.push_back(fd);
    } else {
      st.service_unwatched.push_back(fd);
    }
  }
}

void detail::channel_writable(HTTPService& svc, LoopState& st, int64_t fd) {
  auto watched = std::find(st.service_watched.begin(), st.service_watched.end(), fd);
  if (watched != st.service_watched.end()) {
    st.service_watched.erase(watched);
    svc.channel_room(fd);
  }
  auto& off = st.offload;
  auto& fds = off.full_ack_fds;
  auto it = std::find(fds.begin(), fds.end(), fd);
  if (it != fds.end()) fds.erase(it);
  for (int64_t lane = 0; lane < static_cast<int64_t>(off.lane_full.size()); ++lane)
    if (off.is_full(lane) && off.pool && off.pool->submit_write_fd(lane) == fd) off.set_full(lane, false);
}

void detail::heartbeat(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  Bytes beat;
  if (st.is_ws[slot]) {
    // Nothing follows our close frame while the client's close is awaited.
    if (p.state != WEBSOCKET || st.ws_states[slot].close_sent) return;
    beat = websocket::encode_ws_frame(9, "hb");
  } else {
    // Worker streams get no heartbeat: their bytes are framed by the worker.
    if (channel_stream(st, slot) || p.state != SSE_HELD) return;
    beat.assign(kSseHeartbeat.begin(), kSseHeartbeat.end());
  }
  Bytes& out = st.outbox[slot];
  out = std::move(beat);
  st.bytes_sent[slot] = 0;
  p.state = WRITING;
  start_write_clock(st, slot);
  IoResult r = send_bytes(fd, out.data(), out.size());
  if (r.kind == Io::Fail) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  if (r.kind == Io::Ok) st.bytes_sent[slot] = r.n;
  if (st.bytes_sent[slot] < static_cast<int64_t>(out.size())) {
    b.try_add_write_oneshot(fd);
    drop_read(b, st, slot, fd);
    return;
  }
  back_to_held(st, slot);
}

void detail::read_websocket(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto cap = static_cast<size_t>(st.provision_pool.buffer_size());
  if (p.recv_chunk.size() < cap) p.recv_chunk.resize(cap);
  auto r = csock::recv(static_cast<int>(fd), p.recv_chunk.data(), cap, 0);
  if (!r.ok()) {
    if (r.error().is<c::socket_error::RecvEAGAINError>()) return;
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  const auto n = static_cast<size_t>(r.value());
  if (n == 0) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  websocket::WSState& ws = st.ws_states[slot];
  websocket::WSFeedResult fed = ws.feed(websocket::ByteSpan(p.recv_chunk.data(), n));
  bool reply_queued = false;
  if (!fed.reply.empty() && !ws.close_sent) {
    IoResult sent = send_bytes(fd, fed.reply.data(), fed.reply.size());
    if (sent.kind == Io::Fail) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    const int64_t done = sent.kind == Io::Ok ? sent.n : 0;
    if (done < static_cast<int64_t>(fed.reply.size())) {
      // Dropping the rest of a pong or close frame would corrupt the frame
      // stream: it waits in the outbox for write readiness instead.
      Bytes& out = st.outbox[slot];
      out.assign(fed.reply.begin() + done, fed.reply.end());
      st.bytes_sent[slot] = 0;
      p.state = WRITING;
      start_write_clock(st, slot);
      reply_queued = true;
    }
  }
  bool refused = false;
  for (size_t i = 0; i < fed.opcodes.size(); ++i)
    if (!svc.ws_message_take(slot, fed.opcodes[i], std::move(fed.payloads[i]))) refused = true;
  if (fed.closed) {
    svc.ws_peer_closed(slot, fed.close_code);
    if (!reply_queued) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    p.close_after = true;
  }
  if (refused) {
    drop_read(b, st, slot, fd);
    ws.read_paused = true;
  }
  if (reply_queued) {
    leave_for_write_path(b, st, slot, fd);
    return;
  }
  if (!refused && n == cap && st.slot_fd[slot] != -1) want_read(b, st, slot, fd);
}
}  // namespace vintra_http::event_loop
