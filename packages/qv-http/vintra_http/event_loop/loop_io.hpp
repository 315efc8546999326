#pragma once
// What the loop's phase files share: the thin layer over the backend and the
// socket wrappers, read interest bookkeeping, early error answers, and the
// phase entry points one file hands a connection to in another.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include <unistd.h>

#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop::detail {

namespace kq = vintra_http::c::kqueue;
using server::ConnectionProvision;

constexpr int64_t kSecond = 1000000000;
constexpr size_t kShrinkAbove = 64 * 1024;  // a slot buffer above this is given back at close
constexpr int64_t kDrainNs = 5 * kSecond;
// A response body this large is sent from its own buffer behind the head
// rather than copied into the outbox: the copy, and the page faults of a
// fresh outbox that size, would cost the loop more than a second send.
constexpr size_t kBodyApartAt = http::held_body::kLargeBodyAt;
// How long a WebSocket whose close frame is out waits for the client's close.
constexpr int64_t kCloseLingerNs = 2 * kSecond;
// How long a closing connection keeps dropping request bytes (LINGERING).
constexpr int64_t kLingerMs = 2000;
// Past the budget of unsent bytes, how long a write may not move before
// its connection is closed (otherwise the idle time).
constexpr int64_t kPressureStallNs = kSecond;

// ---- thin layer over the backend and the socket wrappers -------------------

// One registration straight on the backend's kqueue; true when it took.
inline bool reg(Backend& b, uint64_t ident, int16_t filter, uint16_t flags, int64_t data = 0) {
  return kq::kevent_register_one(b.kq(), ident, filter, flags, 0, data).ok();
}

enum class Io { Ok, Again, Fail };
struct IoResult {
  Io kind;
  int64_t n;
};

// `more`: another response follows at once, so the kernel may hold these
// bytes back and put both in one segment (see push_held_back).
IoResult send_bytes(int64_t fd, const uint8_t* data, size_t len, bool more = false);

// Pushes out what a send marked "more" left queued on the held-back
// connection, unless that connection is `except`.
void push_held_back(LoopState& st, int64_t except = -1);

// One receive of at most the chunk's capacity; the bytes are appended to `into`.
IoResult recv_append(int64_t fd, Bytes& chunk, size_t cap, Bytes& into);

// ---- read interest bookkeeping ---------------------------------------------

// Values of read_registered besides 0: level-triggered read interest, and
// edge-triggered interest that only reports new bytes or the peer's close.
constexpr uint8_t kReadLevel = 1;
constexpr uint8_t kReadEdge = 2;

// Makes sure the slot has (level-triggered) read interest; false when a
// registration it had to make did not take.
inline bool want_read(Backend& b, LoopState& st, int64_t slot, int64_t fd) {
  if (st.read_registered[slot] == kReadLevel) return true;
  if (!reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD)) return false;
  st.read_registered[slot] = kReadLevel;
  return true;
}

// Removes read interest for real: a level-triggered registration left in
// place while the loop does not read would wake every wait.
inline void drop_read(Backend& b, LoopState& st, int64_t slot, int64_t fd) {
  if (st.read_registered[slot]) b.try_delete_read(fd);
  st.read_registered[slot] = 0;
}

// One-shot write interest; false when the registration failed.
inline bool arm_write(Backend& b, LoopState& st, int64_t slot, int64_t fd) {
  if (!reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_ADD | kq::EV_ONESHOT)) return false;
  drop_read(b, st, slot, fd);
  return true;
}

// Gives back the body sent behind the head: the file it is sent from, if
// any, and a body kept apart from the outbox.
inline void release_file_body(ConnectionProvision& p) {
  p.body_apart.reset();
  p.body_apart_sent = 0;
  if (p.file_fd >= 0) ::close(static_cast<int>(p.file_fd));
  p.file_fd = -1;
  p.file_offset = 0;
  p.file_remaining = 0;
}

// Appends `data` as one chunk of a chunked body; nothing for no data (an
// empty chunk would end the body).
void append_chunk(Bytes& out, const Bytes& data);

// A write begins: its stall is timed from now, and the socket's queue is
// first sampled by the next sweep.
inline void start_write_clock(LoopState& st, int64_t slot) {
  st.write_moved_ns[slot] = monotonic_ns();
  st.write_queued[slot] = -1;
}

// The slot's response is out and its connection kept alive: the newest
// idle connection.
inline void note_idle(LoopState& st, int64_t slot) {
  st.idle_slots.remove(slot);
  st.idle_slots.push_back(0, slot);
}

// With a worker, or waiting for its lane: either way the loop leaves the
// connection alone until the request comes back.
inline bool is_parked(const LoopState& st, int64_t slot) { return st.offload.parked[slot] != 0; }
inline bool is_waiting(const LoopState& st, int64_t slot) { return st.offload.parked[slot] == offload::kWaiting; }

// The slot's streamed output comes through the pool's stream channel and is
// acknowledged to the worker that sends it.
inline bool channel_stream(const LoopState& st, int64_t slot) {
  return st.offload.pool != nullptr && st.offload.pool->slot_channel_stream(slot);
}

// The slot's next request, or its next connection, starts as the loop's
// own: until dispatch hands it to a lane, the lane an earlier request went
// to must not decide how this one's response is framed or acknowledged.
inline void clear_slot_lane(LoopState& st, int64_t slot) {
  if (st.offload.pool) st.offload.pool->clear_slot_lane(slot);
}

inline void reset_slot_ack(LoopState& st, int64_t slot) {
  if (st.offload.pool && static_cast<size_t>(slot) < st.offload.pool->slot_ack_fd.size())
    st.offload.pool->slot_ack_fd[static_cast<size_t>(slot)] = -1;
}

// Forgets what the slot's stream has not acknowledged yet: acks waiting for
// the end of the pass and bytes to acknowledge once the outbox is out.
inline void drop_stream_acks(LoopState& st, int64_t slot) {
  auto& off = st.offload;
  if (off.pending_ack[slot] >= 1) {
    off.pending_ack[slot] = 0;
    off.pending_ack_slots -= 1;
  }
  off.ack_on_send[slot] = 0;
}

// A stream's acknowledgements end with it. Its worker has finished with it
// (the loop ends a stream only after the worker's end or abort, or when
// the client is gone), so a late ack would help nobody, and would credit
// the next stream on the slot with bytes that were not its own.
inline void end_stream_acks(LoopState& st, int64_t slot) {
  drop_stream_acks(st, slot);
  reset_slot_ack(st, slot);
}

// Stream bytes written for a slot, acknowledged to its worker at the end
// of the pass (send_pending_acks): one ack per slot per pass, all of them in
// one call, so a worker wakes once per pass rather than once per write.
inline void keep_pending_ack(LoopState& st, int64_t slot, int64_t bytes) {
  auto& off = st.offload;
  if (off.pending_ack[slot] == 0) {
    off.pending_ack_slots += 1;
    off.pending_ack_order.push_back(slot);
  }
  off.pending_ack[slot] += bytes;
}

inline void ack_or_keep(LoopState& st, int64_t slot, int64_t bytes) { keep_pending_ack(st, slot, bytes); }

// Every frame readable now on a bus lane or the stream channel, handed to
// the service in arrival order.
void deliver_frames(Backend& b, HTTPService& svc, LoopState& st, int64_t fd);

// Tells the service when publications were dropped for this loop's bus
// lane since it last heard.
void check_lane_drops(HTTPService& svc, LoopState& st);

inline int64_t slot_of_fd(const LoopState& st, uint64_t fd) {
  if (fd >= st.fd_to_slot.size()) return -1;
  return st.fd_to_slot[fd];
}

// ---- early error responses ---------------------------------------------------

HTTPResponse header_fields_too_large();

// Encodes the response on its own with "connection: close", sends it once
// whatever the send returns, and closes the connection gracefully. No
// outbox, metrics or access log.
void early_error(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd,
                 HTTPResponse response);

inline int64_t buffered_cap(const server_config::ServerConfig& c) {
  return std::max(c.max_buffered_bytes, c.max_body + c.max_header_bytes);
}

// ---- phase entry points --------------------------------------------------------

// dispatch.cpp
// Hands waiting slots to their lanes while the lanes take them, oldest
// first, then sends every lane's batch; slots a full channel refused wait
// again at their lane's head.
void hand_waiting(Backend& b, HTTPService& svc, LoopState& st);
// Readiness on a waiting slot: the peer's close drops the request at once;
// other bytes stay in the socket and only the next change is reported.
void waiting_readable(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd, bool eof);
// Readiness on a slot whose request is with a worker: bytes behind the
// request stay in the socket; the peer's close reaches an executor lane's
// application, which could otherwise wait for it without end.
void with_worker_readable(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd, bool eof);

// read_path.cpp
void on_readable(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd, bool eof);
// A time-out judges what the client sent, not when the loop got to look:
// what the socket holds is read first, and a request it completes is
// served, late. Otherwise the connection ends: with a 408 while it has
// served no request, silently after.
// The head time-out passed for a slot reading its head (the sweep's check).
void head_time_up(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);
// The body timer fired for a slot reading its body.
void body_time_up(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);
// The idle time passed for a kept-alive slot waiting for its next head: a
// next request the socket already holds (whole or begun) makes it no longer
// idle, and is read now; with nothing sent the connection is closed.
void idle_time_up(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);

// driver.cpp
void accept_batch(Backend& b, HTTPService& svc, LoopState& st, int64_t pending);

// write_path.cpp
void on_writable(Backend& b, HTTPService& svc, LoopState& st, int64_t fd);
void date_refresh(LoopState& st);
// Once a response is out: the next pipelined request, or during the
// shutdown drain the close.
void next_request_or_close(Backend& b, HTTPService& svc, LoopState& st, int64_t slot);

// held_streams.cpp
void heartbeat(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);
void read_websocket(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);
// Sends the pending acks, each tried once. Acks a full channel refuses wait
// until that channel reports room; acks with no channel are dropped.
void send_pending_acks(Backend& b, HTTPService& svc, LoopState& st);
// Write readiness of a worker channel that was full (an ack channel, a
// lane's submit channel): what the loop keeps for it goes at the end of
// this pass, what the service keeps for it goes now.
void channel_writable(HTTPService& svc, LoopState& st, int64_t fd);
// Watches the channels the service waits on for room.
void watch_service_channels(Backend& b, HTTPService& svc, LoopState& st);
void held_walk(Backend& b, HTTPService& svc, LoopState& st);
// Sends a held slot's queued bytes now; the bytes the client has still not
// taken, or -1 for a slot that is not a hold ready for output.
int64_t flush_held_slot(Backend& b, HTTPService& svc, LoopState& st, int64_t slot);

// unsent_budget.cpp
// The memory the slot holds for response bytes that have not gone out:
// an outbox not sent whole and a body kept apart not yet out (a file sent
// by sendfile is not memory).
int64_t unsent_bytes(const LoopState& st, int64_t slot);
// Reports what this loop holds to the process's count and, past the
// budget, closes this loop's stalled writes, the largest first, until its
// part of the excess is gone or none is left. Run from the sweep, after
// the write clocks were brought up to date.
void shed_stalled_writes(Backend& b, HTTPService& svc, LoopState& st, int64_t now);

// completions.cpp
// Applies the aborts recorded so far (from the completion channel, or by
// the loop itself) to the streams they name.
void apply_pending_aborts(Backend& b, HTTPService& svc, LoopState& st);

// close_drain.cpp
void farewell_pass(Backend& b, HTTPService& svc, LoopState& st);
// True once a stop has come in (and from then on `draining` is set). Work
// run on the loop thread (a view) can take long, so when a while has passed
// since the loop last knew, the shutdown pipe is looked at directly.
bool stop_arrived(LoopState& st);
// Ends a connection whose last response is out: shuts the write side so
// the response and a FIN reach the client, then lingers (LINGERING) while
// request bytes still arrive, rather than have the close send a reset.
// `more_expected`: bytes of a request not taken are buffered or may still
// come, so it lingers even when the socket holds none yet.
void close_gracefully(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd,
                      bool more_expected);
// Readiness of a LINGERING slot: drops what arrived, closes at its end.
void linger_read(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);
// A body timer that fired for a LINGERING slot closes it; false when the
// timer is not such a one.
bool linger_expired(Backend& b, HTTPService& svc, LoopState& st, uint64_t ident);

}  // namespace vintra_http::event_loop::detail
