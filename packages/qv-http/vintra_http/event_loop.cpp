/*
 * Runs one kqueue-driven HTTP/1.1 loop over a fixed set of connection slots whose per-slot state
 * lives in LoopState's parallel arrays and is reached from a descriptor through fd_to_slot. A
 * connection moves through READING_HEADERS, READING_BODY, DISPATCHED and WRITING, or stays held as
 * SSE_HELD or WEBSOCKET. _process_request either answers inline or parks the slot with the offload
 * pool, and _complete_one or _run_inline later resume it through _finish_response.
 * _finish_response encodes into the slot's outbox, sends once and arms one-shot write interest for
 * the rest, and _after_send then closes, returns a held stream to its state, or resets the slot
 * for the next request. After each batch of events, after_events retries stream acks, walks held
 * streams, flushes queued submits and sweeps timeouts; shutdown stops accepting and drains for at
 * most five seconds.
 */
#include "vintra_http/event_loop.hpp"

#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "qv_core/out.hpp"
#include "vintra_http/access_log.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/c/socket.hpp"
#include "vintra_http/header.hpp"
#include "vintra_http/http/chunked.hpp"
#include "vintra_http/http/common_response.hpp"
#include "vintra_http/http/date.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/offload/match.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop {

namespace kq = vintra_http::c::kqueue;
namespace csock = vintra_http::c::socket;
using http::request::HTTPRequest;
using server::ConnectionProvision;

// Every deadline and duration here (sweep, header and idle timeouts, drain, access-log time) uses
// this clock, so wall-clock changes do not move them.
int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr size_t kShrinkAbove = 64 * 1024;  // a slot buffer above this is given back at close
// The shutdown drain waits at most this long for active connections and in-flight offloads before
// giving up.
constexpr int64_t kDrainNs = 5 * kSecond;
// At most this many requests of one loop are with worker threads at a time.
constexpr int64_t kOffloadCap = 256;

// ---- thin layer over the backend and the socket wrappers -------------------

// One registration straight on the backend's kqueue; true when it took.
bool reg(Backend& b, uint64_t ident, int16_t filter, uint16_t flags, int64_t data = 0) {
  // The udata argument is always 0: events are dispatched by ident and filter alone.
  return kq::kevent_register_one(b.kq(), ident, filter, flags, 0, data).ok();
}

// Again is the would-block case and leaves bytes for a later readiness; Fail is any other send or
// receive error.
enum class Io { Ok, Again, Fail };
struct IoResult {
  Io kind;
  // The byte count for Ok, 0 for Again and Fail.
  int64_t n;
};

IoResult send_bytes(int64_t fd, const uint8_t* data, size_t len) {
  auto r = csock::send(static_cast<int>(fd), data, len, 0);
  if (r.ok()) return {Io::Ok, static_cast<int64_t>(r.value())};
  if (r.error().is<c::socket_error::SendEAGAINError>()) return {Io::Again, 0};
  return {Io::Fail, 0};
}

// One receive of at most the chunk's capacity; the bytes are appended to `into`.
IoResult recv_append(int64_t fd, Bytes& chunk, size_t cap, Bytes& into) {
  // The scratch chunk only grows, so reads in steady state allocate nothing before the bytes are
  // copied into the slot buffer.
  if (chunk.size() < cap) chunk.resize(cap);
  auto r = csock::recv(static_cast<int>(fd), chunk.data(), cap, 0);
  if (!r.ok()) {
    if (r.error().is<c::socket_error::RecvEAGAINError>()) return {Io::Again, 0};
    return {Io::Fail, 0};
  }
  const auto n = static_cast<size_t>(r.value());
  // A zero-byte receive appends nothing and returns Ok with n 0, which the callers read as the
  // peer's end.
  into.insert(into.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  return {Io::Ok, static_cast<int64_t>(n)};
}

// ---- read interest bookkeeping ---------------------------------------------

// Adds read interest unless the slot already has it.
void want_read(Backend& b, LoopState& st, int64_t slot, int64_t fd) {
  // read_registered mirrors the kqueue registration, so every path that adds or removes read
  // interest must update it or duplicate adds and stale deletes follow.
  if (st.read_registered[slot]) return;
  b.try_add_read(fd);
  st.read_registered[slot] = 1;
}

// Removes read interest for real: a level-triggered registration left in
// place while the loop does not read would wake every wait.
void drop_read(Backend& b, LoopState& st, int64_t slot, int64_t fd) {
  if (st.read_registered[slot]) b.try_delete_read(fd);
  st.read_registered[slot] = 0;
}

// One-shot write interest; false when the registration failed.
bool arm_write(Backend& b, LoopState& st, int64_t slot, int64_t fd) {
  // Write interest is one-shot so it fires once per arming; on_writable re-arms it after each
  // short send.
  if (!reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_ADD | kq::EV_ONESHOT)) return false;
  drop_read(b, st, slot, fd);
  return true;
}

// While parked the slot's request is with a worker: reads, writes, body timers, sweeps and
// pipelining skip it until the completion arrives.
bool is_parked(const LoopState& st, int64_t slot) { return st.offload.parked[slot] != 0; }

// The slot's streamed output comes through the pool's stream channel and is
// acknowledged to the worker that sends it.
bool channel_stream(const LoopState& st, int64_t slot) {
  return st.offload.pool != nullptr && st.offload.pool->slot_channel_stream(slot);
}

void reset_slot_ack(LoopState& st, int64_t slot) {
  // Marks the slot as having no ack descriptor; slots past the end of the table are left alone.
  if (st.offload.pool && static_cast<size_t>(slot) < st.offload.pool->slot_ack_fd.size())
    st.offload.pool->slot_ack_fd[static_cast<size_t>(slot)] = -1;
}

// Stream bytes whose ack could not go out wait for the retry after the pass.
void keep_pending_ack(LoopState& st, int64_t slot, int64_t bytes) {
  auto& off = st.offload;
  // pending_ack_slots counts slots with a nonzero backlog, so retry_pending_acks can skip its scan
  // when it is zero; it grows only on a slot's first pending byte.
  if (off.pending_ack[slot] == 0) off.pending_ack_slots += 1;
  off.pending_ack[slot] += bytes;
}

void ack_or_keep(LoopState& st, int64_t slot, int64_t bytes) {
  // Dereferences the pool: callers check channel_stream first.
  if (!st.offload.pool->ack_stream(slot, bytes)) keep_pending_ack(st, slot, bytes);
}

// Every frame readable now on a bus lane or the stream channel, handed to
// the service in arrival order.
void deliver_frames(HTTPService& svc, int64_t fd) {
  std::vector<broadcast::BusFrame> frames = broadcast::drain_bus_channel(static_cast<int>(fd));
  for (const broadcast::BusFrame& f : frames)
    svc.sse_peer_frame(f.channel, f.event_id,
                       std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
}

int64_t slot_of_fd(const LoopState& st, uint64_t fd) {
  // Descriptors past the end of the table map to no slot, -1.
  if (fd >= st.fd_to_slot.size()) return -1;
  return st.fd_to_slot[fd];
}

// ---- early error responses ---------------------------------------------------

HTTPResponse header_fields_too_large() {
  // The reason phrase doubles as the plain-text body.
  static constexpr std::string_view text = "Request Header Fields Too Large";
  return HTTPResponse(Bytes(text.begin(), text.end()),
                      header::Headers({header::Header{"content-type", "text/plain"}}),
                      cookie::response_cookie_jar::ResponseCookieJar(), 431, std::string(text),
                      "HTTP/1.1");
}

// Encodes the response on its own, sends it once whatever the send returns,
// and closes the connection. No outbox, metrics or access log.
void early_error(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd,
                 HTTPResponse response) {
  Bytes bytes = HTTPResponse::encode(std::move(response));
  (void)send_bytes(fd, bytes.data(), bytes.size());
  // The slot is closed and may be reused, so every caller returns right after this.
  _close_slot(b, svc, st, slot, fd);
}

int64_t buffered_cap(const server_config::ServerConfig& c) {
  // Whichever is larger: max_buffered_bytes 65536, max_body 1048576 and max_header_bytes 8192 give
  // a cap of 1056768 bytes.
  return std::max(c.max_buffered_bytes, c.max_body + c.max_header_bytes);
}

void body_timer_add(Backend& b, const LoopState& st, int64_t fd) {
  // A timeout below one second sets no timer; seconds become milliseconds here, and the ident is
  // the descriptor offset by BODY_TIMER_BASE so on_timer can recover it.
  if (st.config.body_timeout >= 1) b.try_add_timer(BODY_TIMER_BASE + static_cast<uint64_t>(fd), st.config.body_timeout * 1000);
}

void body_timer_delete(Backend& b, const LoopState& st, int64_t fd) {
  if (st.config.body_timeout >= 1) b.try_delete_timer(BODY_TIMER_BASE + static_cast<uint64_t>(fd));
}

// Decodes the chunked bytes behind what was decoded so far. Returns the
// decoder's result; the buffer is cut behind the decoded bytes and their tail.
int64_t decode_chunked(ConnectionProvision& p) {
  server::BodySpan& body = *p.body;
  // Decoded bytes are written back in place from body.start, so body.start plus body.received is
  // also where the undecoded chunk bytes begin.
  const auto from = static_cast<size_t>(body.start + body.received);
  auto [result, decoded] = http::chunked::HTTPChunkedDecoder::decode(
      p.chunked_decoder, std::span<uint8_t>(p.buffer.data() + from, p.buffer.size() - from));
  // A framing error leaves the buffer as it was.
  if (result == -1) return -1;
  // Keeps the decoded bytes plus the decoder's unfinished tail and drops the framing already
  // consumed; a result of 0 or more means the body is complete.
  p.buffer.resize(from + static_cast<size_t>(decoded + p.chunked_decoder.tail_length));
  body.received += decoded;
  return result;
}

// The limits a chunked body is held to while it arrives. Its decoded bytes
// count against max_body like a content-length body's; its framing does
// not, so a body of exactly max_body sent in one chunk is accepted.
bool chunked_too_large(const ConnectionProvision& p, const server_config::ServerConfig& c) {
  // With max_body 1000, 1000 decoded bytes pass and 1001 fail; the bytes the decoder consumed are
  // held to 2000, so heavy framing is bounded too.
  return p.body->received > c.max_body || p.chunked_decoder.consumed_total > 2 * c.max_body;
}

void body_complete(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  body_timer_delete(b, st, fd);
  // DISPATCHED is set before processing, so a body timer or read event arriving later no longer
  // treats the slot as reading a body.
  st.provision_pool[slot].state = DISPATCHED;
  _process_request(b, slot, fd, svc, st);
}

// A completed chunked body: decoded in place, now an ordinary span.
void chunked_finished(ConnectionProvision& p) {
  server::BodySpan& body = *p.body;
  // expected becomes the decoded length, so _process_request copies exactly the decoded body and
  // the next request starts right behind it.
  p.request_end = body.start + body.received;
  body = server::BodySpan{body.received, body.received, body.start, false};
}

// ---- the read path -----------------------------------------------------------

void read_websocket(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd);

void read_body(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto& cfg = st.config;
  // A receive of at most the pool's buffer size; a read larger than that waits for the next
  // readiness, which level-triggered read interest delivers.
  IoResult r = recv_append(fd, p.recv_chunk, static_cast<size_t>(st.provision_pool.buffer_size()), p.buffer);
  if (r.kind == Io::Again) return;
  if (r.kind == Io::Fail || r.n == 0) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  server::BodySpan& body = *p.body;
  // For a chunked body received counts decoded bytes and is moved only by decode_chunked, never by
  // raw bytes read.
  if (!body.chunked) body.received += r.n;
  // The cap covers the whole buffer, head and pipelined bytes included, and is checked before the
  // body can complete.
  if (static_cast<int64_t>(p.buffer.size()) > buffered_cap(cfg)) {
    early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
    return;
  }
  if (!body.chunked) {
    // Bytes beyond expected belong to the next pipelined request and stay in the buffer.
    if (body.received >= body.expected) body_complete(b, svc, st, slot, fd);
  } else {
    // Checked before decoding as well as after, since an earlier decode may already have moved the
    // counts past the limits.
    if (chunked_too_large(p, cfg)) {
      early_error(b, svc, st, slot, fd, http::common_response::PayloadTooLarge());
      return;
    }
    // Only when raw bytes lie past the decoded ones is there anything new to decode.
    if (static_cast<int64_t>(p.buffer.size()) > body.start + body.received) {
      int64_t result = decode_chunked(p);
      if (result == -1) {
        early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
        return;
      }
      if (chunked_too_large(p, cfg)) {
        early_error(b, svc, st, slot, fd, http::common_response::PayloadTooLarge());
        return;
      }
      // A negative result other than -1 means more chunks are still to come.
      if (result >= 0) {
        chunked_finished(p);
        body_complete(b, svc, st, slot, fd);
      }
    }
  }
  // Read interest is kept only while more body is needed; a dispatched or closed slot is left to
  // its own path.
  if (st.slot_fd[slot] != -1 && st.provision_pool[slot].state == READING_BODY) want_read(b, st, slot, fd);
  // Returns at once unless the slot is back in READING_HEADERS with buffered bytes.
  _drain_pipelined(b, svc, st, slot, fd);
}

// eof is the kqueue EV_EOF flag; the peer's end may come with bytes still to read.
void on_readable(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd, bool eof) {
  ConnectionProvision& p = st.provision_pool[slot];
  if (is_parked(st, slot)) {
    // The EOF is kept so the worker's answer, when it comes, is followed by a close.
    if (eof) p.peer_gone = true;
    drop_read(b, st, slot, fd);
    return;
  }
  if (st.draining) {
    // Nothing is read during the drain; keep the socket from waking the wait.
    drop_read(b, st, slot, fd);
    return;
  }
  if (eof) {
    // A held stream or WebSocket ends at once on EOF; any other state still reads and answers what
    // it has, then closes after the response.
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
    // A held SSE stream takes nothing from the client, so any readability ends it.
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

// ---- accept ------------------------------------------------------------------

void accept_batch(Backend& b, HTTPService& svc, LoopState& st, int64_t pending) {
  // pending is the backlog count kqueue reported for the listener; 0, as on a retry pass, means
  // try up to max_connections accepts.
  const int64_t batch = pending > 0 ? pending : st.max_connections;
  bool ended_on_eagain = false;
  for (int64_t attempt = 0; attempt < batch; ++attempt) {
    auto acc = csock::accept_with_peer(static_cast<int>(st.listen_fd));
    if (!acc.ok()) {
      // Errors for which take_next holds move on to the next attempt; any other error ends the
      // batch.
      if (acc.error().take_next()) continue;
      ended_on_eagain = acc.error().is(c::socket_error::AcceptError::Kind::eagain);
      break;
    }
    const int64_t fd = acc.value().fd;
    auto borrowed = st.provision_pool.borrow();
    // Without a free slot the connection is closed at once.
    if (!borrowed.ok()) {
      ::close(static_cast<int>(fd));
      continue;
    }
    const int64_t slot = borrowed.value();
    // Grows the table 1024 entries past the new descriptor, filling with -1.
    if (static_cast<uint64_t>(fd) >= st.fd_to_slot.size()) st.fd_to_slot.resize(static_cast<size_t>(fd) + 1024, -1);
    // accept_with_peer hands the descriptor over non-blocking already.
    (void)csock::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, 1);
    ConnectionProvision& p = st.provision_pool[slot];
    st.slot_fd[slot] = fd;
    p.peer_address = std::move(acc.value().address);
    p.peer_port = acc.value().port;
    st.bytes_sent[slot] = 0;
    st.request_start_ns[slot] = monotonic_ns();
    st.read_registered[slot] = 0;
    st.idle_deadline_ns[slot] = 0;
    st.offload.stream_id[slot] = 0;
    reset_slot_ack(st, slot);
    st.fd_to_slot[static_cast<size_t>(fd)] = slot;
    st.active += 1;
    if (st.config.metrics) st.server_metrics.accepts_total += 1;
    p.prepare_for_new_request(false);
    p.requests_served = 0;
    // The first receive is tried at once rather than after a readiness event, since the head may
    // already be waiting.
    _handle_read_headers(b, svc, st, slot, fd);
    // When that receive found nothing, _handle_read_headers returns before its tail registers read
    // interest, so it is added here; a failed registration closes the slot since nothing would
    // ever wake it.
    if (st.slot_fd[slot] != -1 && !st.read_registered[slot] && st.provision_pool[slot].state == READING_HEADERS) {
      if (!reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD)) {
        _close_slot(b, svc, st, slot, fd);
        continue;
      }
      st.read_registered[slot] = 1;
    }
    // Answers any further complete heads that arrived with the first receive.
    _drain_pipelined(b, svc, st, slot, fd);
  }
  // An edge-triggered listener reports nothing more for connections that were
  // already pending: come back for them on the next pass.
  st.accept_pending = !ended_on_eagain;
}

// ---- held streams and WebSockets ----------------------------------------------

constexpr std::string_view kSseHeartbeat = ": heartbeat\n\n";
// How long a WebSocket whose close frame went out waits for the peer's close before the sweep ends
// it.
constexpr int64_t kCloseLingerNs = 2 * kSecond;

void back_to_held(LoopState& st, int64_t slot) {
  // is_ws decides the held state a slot returns to after each write.
  st.provision_pool[slot].state = st.is_ws[slot] ? WEBSOCKET : SSE_HELD;
}

// The write path finishes what one send left over; read interest goes
// meanwhile and _after_send brings it back.
void leave_for_write_path(Backend& b, LoopState& st, int64_t slot, int64_t fd) {
  (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_WRITE, kq::EV_ADD | kq::EV_ONESHOT);
  // The one-shot write registration's result is ignored here, unlike arm_write, so a failed
  // registration leaves the slot waiting in WRITING.
  drop_read(b, st, slot, fd);
}

void heartbeat(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  Bytes beat;
  if (st.is_ws[slot]) {
    // A WebSocket that is writing or lingering after its close gets no beat.
    if (p.state != WEBSOCKET) return;
    beat = websocket::encode_ws_frame(9, "hb");
  } else {
    // Worker streams get no heartbeat: their bytes are framed by the worker.
    if (channel_stream(st, slot) || p.state != SSE_HELD) return;
    beat.assign(kSseHeartbeat.begin(), kSseHeartbeat.end());
  }
  // The beat replaces the outbox, which only happens while the slot is idle in its held state, so
  // no queued bytes are lost.
  Bytes& out = st.outbox[slot];
  out = std::move(beat);
  st.bytes_sent[slot] = 0;
  // WRITING before the send, so on_writable can finish a short send.
  p.state = WRITING;
  IoResult r = send_bytes(fd, out.data(), out.size());
  if (r.kind == Io::Fail) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  // On Again bytes_sent stays 0 and the whole beat waits for write readiness.
  if (r.kind == Io::Ok) st.bytes_sent[slot] = r.n;
  if (st.bytes_sent[slot] < static_cast<int64_t>(out.size())) {
    b.try_add_write_oneshot(fd);
    drop_read(b, st, slot, fd);
    return;
  }
  back_to_held(st, slot);
}

void read_websocket(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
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
  // feed returns the complete messages, any reply frame to send, and whether the peer closed.
  websocket::WSFeedResult fed = ws.feed(websocket::ByteSpan(p.recv_chunk.data(), n));
  bool reply_queued = false;
  // Once our close frame is out no further reply is sent.
  if (!fed.reply.empty() && !ws.close_sent) {
    IoResult sent = send_bytes(fd, fed.reply.data(), fed.reply.size());
    if (sent.kind == Io::Fail) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    // Again counts as 0 bytes sent, so the whole reply goes to the outbox.
    const int64_t done = sent.kind == Io::Ok ? sent.n : 0;
    if (done < static_cast<int64_t>(fed.reply.size())) {
      // Dropping the rest of a pong or close frame would corrupt the frame
      // stream: it waits in the outbox for write readiness instead.
      Bytes& out = st.outbox[slot];
      out.assign(fed.reply.begin() + done, fed.reply.end());
      st.bytes_sent[slot] = 0;
      p.state = WRITING;
      reply_queued = true;
    }
  }
  bool refused = false;
  for (size_t i = 0; i < fed.opcodes.size(); ++i)
    if (!svc.ws_message_take(slot, fed.opcodes[i], std::move(fed.payloads[i]))) refused = true;
  if (fed.closed) {
    // A close whose reply fully went out ends now; otherwise close_after has _after_send close
    // once the queued reply is out.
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
  // Read interest is re-added only after a full-capacity read, when more bytes may be waiting; a
  // registration already in place is kept by want_read.
  if (!refused && n == cap && st.slot_fd[slot] != -1) want_read(b, st, slot, fd);
}

// A finished stream that has no chunked framing to end it.
void end_stream(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  // With an idle timeout a WebSocket lingers in WEBSOCKET with close_sent set, reading until the
  // peer closes or the sweep's deadline passes; without one it closes at once.
  if (st.is_ws[slot] && st.config.idle_timeout >= 1) {
    st.ws_states[slot].close_sent = true;
    // A deadline already running is not extended.
    if (st.idle_deadline_ns[slot] == 0) st.idle_deadline_ns[slot] = monotonic_ns() + kCloseLingerNs;
    if (!st.read_registered[slot]) (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD);
    st.read_registered[slot] = 1;
    st.provision_pool[slot].state = WEBSOCKET;
    return;
  }
  _close_slot(b, svc, st, slot, fd);
}

void retry_pending_acks(LoopState& st) {
  auto& off = st.offload;
  if (off.pending_ack_slots < 1) return;
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    if (off.pending_ack[slot] < 1) continue;
    // A closed slot's backlog is dropped, not sent to a later connection.
    if (st.slot_fd[slot] == -1) {
      off.pending_ack[slot] = 0;
      off.pending_ack_slots -= 1;
      continue;
    }
    // Acks are retried only while the pool's stream write end is open; a failure keeps the backlog
    // for the next pass.
    if (off.pool && off.pool->stream_write >= 0 && off.pool->ack_stream(slot, off.pending_ack[slot])) {
      off.pending_ack[slot] = 0;
      off.pending_ack_slots -= 1;
    }
  }
}

// Moves what the service queued for each held slot onto its socket.
void held_walk(Backend& b, HTTPService& svc, LoopState& st) {
  auto& off = st.offload;
  // The scan is skipped when nothing is held and the pool is not streaming.
  if (off.held_count <= 0 && !(off.pool && off.pool->streaming)) return;
  int64_t held = 0;
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    // Counts every SSE or WebSocket slot, busy ones included; the total replaces held_count at the
    // end.
    if (st.is_sse[slot] || st.is_ws[slot]) held += 1;
    const int64_t fd = st.slot_fd[slot];
    ConnectionProvision& p = st.provision_pool[slot];
    // Only slots idle in their held state, open and not parked are served; a slot still writing
    // keeps its output with the service until a later pass.
    const bool selected = ((st.is_sse[slot] && p.state == SSE_HELD) || (st.is_ws[slot] && p.state == WEBSOCKET)) &&
                          fd != -1 && !off.parked[slot];
    if (!selected) continue;
    const bool channel = channel_stream(st, slot);
    const Bytes data = svc.sse_drain_slot(slot);
    // Only after the drain: draining may end a stream marked to close.
    const bool finished = channel && !svc.is_slot_streaming(slot);
    Bytes out;
    // A chunked stream wraps the drained bytes in one chunk (size line, bytes, CRLF) and adds the
    // terminator once the worker's stream is over.
    if (off.stream_chunked[slot]) {
      if (!data.empty()) {
        http::chunked::append_chunk_size(out, static_cast<int64_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        out.push_back('\r');
        out.push_back('\n');
      }
      if (finished) {
        const Bytes end = http::chunked::chunked_terminator();
        out.insert(out.end(), end.begin(), end.end());
      }
    } else {
      out = data;
    }
    // Nothing to send: a finished stream ends without a send, an unfinished one waits for the next
    // pass.
    if (out.empty()) {
      if (!finished) continue;
      off.stream_id[slot] = 0;
      reset_slot_ack(st, slot);
      end_stream(b, svc, st, slot, fd);
      continue;
    }
    Bytes& box = st.outbox[slot];
    box = std::move(out);
    st.bytes_sent[slot] = 0;
    // The ack owed covers the stream bytes only, not chunk framing, and is paid once the whole box
    // is out, here or later in on_writable.
    off.ack_on_send[slot] = channel ? static_cast<int64_t>(data.size()) : 0;
    p.state = WRITING;
    IoResult r = send_bytes(fd, box.data(), box.size());
    if (r.kind == Io::Ok) st.bytes_sent[slot] = r.n;
    if (st.bytes_sent[slot] == static_cast<int64_t>(box.size())) {
      off.ack_on_send[slot] = 0;
      if (channel && !data.empty()) ack_or_keep(st, slot, static_cast<int64_t>(data.size()));
      if (!finished) {
        back_to_held(st, slot);
        continue;
      }
      off.stream_id[slot] = 0;
      reset_slot_ack(st, slot);
      // A finished chunked stream ends as an ordinary response: the slot stops being SSE and goes
      // through _after_send, so keep-alive and pipelining resume.
      if (off.stream_chunked[slot]) {
        st.is_sse[slot] = 0;
        off.stream_chunked[slot] = 0;
        _after_send(b, slot, fd, svc, st);
        if (st.slot_fd[slot] != -1) _drain_pipelined(b, svc, st, slot, st.slot_fd[slot]);
        continue;
      }
      end_stream(b, svc, st, slot, fd);
      continue;
    }
    // Left over (a short send or an error): the write path takes it from here.
    if (finished) {
      off.stream_id[slot] = 0;
      reset_slot_ack(st, slot);
      if (off.stream_chunked[slot]) {
        st.is_sse[slot] = 0;
        off.stream_chunked[slot] = 0;
      } else {
        // A stream without chunked framing ends only by closing the connection.
        p.close_after = true;
        if (st.is_ws[slot] && st.config.idle_timeout >= 1) st.ws_states[slot].close_sent = true;
      }
    }
    leave_for_write_path(b, st, slot, fd);
  }
  off.held_count = held;
}

// ---- timers and sweep ----------------------------------------------------------

void on_timer(Backend& b, HTTPService& svc, LoopState& st, uint64_t ident) {
  // Any identifier above 0x4FFFFF is handled as the tick timer and re-armed, since it is
  // registered one-shot.
  if (ident > 0x4FFFFF) {
    if (st.config.tick_ms >= 1) b.try_add_timer(TICK_TIMER_IDENT, st.config.tick_ms);
    return;
  }
  // Heartbeat identifiers are tested before body ones, so the heartbeat base has to lie above
  // every body timer identifier.
  if (ident >= HEARTBEAT_TIMER_BASE) {
    const uint64_t fd = ident - HEARTBEAT_TIMER_BASE;
    if (fd >= st.fd_to_slot.size()) return;
    const int64_t slot = st.fd_to_slot[fd];
    // A heartbeat timer for a closed or no longer held slot is removed instead of re-armed.
    if (slot == -1 || (!st.is_sse[slot] && !st.is_ws[slot])) {
      b.try_delete_timer(ident);
      return;
    }
    // Re-armed before the beat, since the heartbeat timer is registered one-shot in _after_send.
    b.try_add_timer(ident, st.config.heartbeat_ms);
    heartbeat(b, svc, st, slot, static_cast<int64_t>(fd));
    return;
  }
  if (ident >= BODY_TIMER_BASE) {
    const uint64_t fd = ident - BODY_TIMER_BASE;
    const int64_t slot = slot_of_fd(st, fd);
    if (slot == -1) return;
    ConnectionProvision& p = st.provision_pool[slot];
    // A timer that fired in the same batch as the body's last bytes, or for
    // a slot since reused, must not put a 408 into a later response.
    if (p.state != READING_BODY || is_parked(st, slot)) return;
    // The first request on a connection gets a 408; a later one on a kept-alive connection is
    // closed without a response.
    if (p.requests_served == 0) {
      early_error(b, svc, st, slot, static_cast<int64_t>(fd), http::common_response::RequestTimeout());
    } else {
      _close_slot(b, svc, st, slot, static_cast<int64_t>(fd));
    }
  }
}

void sweep(Backend& b, HTTPService& svc, LoopState& st) {
  const auto& cfg = st.config;
  // Nothing to time when neither limit is set.
  if (cfg.idle_timeout <= 0 && cfg.header_timeout < 1) return;
  const int64_t now = monotonic_ns();
  // Runs at most once a second however often passes come.
  if (now - st.last_sweep_ns <= 999999999) return;
  st.last_sweep_ns = now;
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    const int64_t fd = st.slot_fd[slot];
    if (fd == -1 || is_parked(st, slot)) continue;
    ConnectionProvision& p = st.provision_pool[slot];
    // Idleness is judged only while the slot waits for a request head (or a
    // lingering WebSocket waits for its close): an upload or a download in
    // progress on a kept-alive connection is not idle.
    if (cfg.idle_timeout >= 1 && st.idle_deadline_ns[slot] != 0 && now > st.idle_deadline_ns[slot] &&
        (p.state == READING_HEADERS || p.state == WEBSOCKET)) {
      _close_slot(b, svc, st, slot, fd);
      continue;
    }
    // request_start_ns is 0 while a kept-alive connection waits between requests, so only the idle
    // deadline applies then; the head timer starts with its first byte.
    if (cfg.header_timeout >= 1 && st.request_start_ns[slot] != 0 && p.state == READING_HEADERS &&
        now - st.request_start_ns[slot] > cfg.header_timeout * kSecond) {
      if (p.requests_served == 0) {
        early_error(b, svc, st, slot, fd, http::common_response::RequestTimeout());
      } else {
        _close_slot(b, svc, st, slot, fd);
      }
    }
  }
}

// ---- write readiness ---------------------------------------------------------

void on_writable(Backend& b, HTTPService& svc, LoopState& st, int64_t fd) {
  const int64_t slot = slot_of_fd(st, static_cast<uint64_t>(fd));
  if (slot == -1) return;
  ConnectionProvision& p = st.provision_pool[slot];
  // Only a slot in WRITING and not parked is served; other write events are ignored.
  if (p.state != WRITING || is_parked(st, slot)) return;
  Bytes& out = st.outbox[slot];
  if (st.bytes_sent[slot] < static_cast<int64_t>(out.size())) {
    const auto from = static_cast<size_t>(st.bytes_sent[slot]);
    IoResult r = send_bytes(fd, out.data() + from, out.size() - from);
    // Would-block: wait for the next readiness with read interest still off.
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
    // A short send re-arms; failing to re-arm closes, since nothing else would wake the slot.
    if (st.bytes_sent[slot] < static_cast<int64_t>(out.size())) {
      if (!arm_write(b, st, slot, fd)) _close_slot(b, svc, st, slot, fd);
      return;
    }
    auto& off = st.offload;
    // The stream ack waits until every byte of the box is out.
    if (off.ack_on_send[slot] >= 1 && channel_stream(st, slot)) ack_or_keep(st, slot, off.ack_on_send[slot]);
    off.ack_on_send[slot] = 0;
  }
  // After the head, a file body is sent: 0 means the socket is full, -1 a failure, 1 done or no
  // file.
  int64_t pumped = _pump_body_fd(p, fd);
  if (pumped == 0) {
    if (!arm_write(b, st, slot, fd)) _close_slot(b, svc, st, slot, fd);
    return;
  }
  if (pumped == -1) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  _after_send(b, slot, fd, svc, st);
  // During the drain a finished response closes its connection instead of waiting for another
  // request.
  if (st.draining) {
    // Shutting down: a connection whose response is out is not kept for
    // another request.
    if (st.slot_fd[slot] != -1 && st.provision_pool[slot].state == READING_HEADERS && !is_parked(st, slot))
      _close_slot(b, svc, st, slot, st.slot_fd[slot]);
    return;
  }
  _drain_pipelined(b, svc, st, slot, fd);
}

void after_events(Backend& b, HTTPService& svc, LoopState& st) {
  // Order per pass: ack retries, the held-stream walk, queued submits run inline, the sweep, then
  // WebSockets the service released regain read interest.
  retry_pending_acks(st);
  held_walk(b, svc, st);
  if (st.offload.pool && st.offload.queued != 0) _run_inline(b, svc, st, st.offload.flush_submits());
  sweep(b, svc, st);
  for (int64_t slot : svc.take_ws_resumes()) {
    if (slot < 0 || slot >= st.max_connections) continue;
    // Skips slots that closed, are not WebSockets, or already read.
    if (st.slot_fd[slot] == -1 || !st.is_ws[slot] || st.read_registered[slot]) continue;
    st.ws_states[slot].read_paused = false;
    (void)reg(b, static_cast<uint64_t>(st.slot_fd[slot]), kq::EVFILT_READ, kq::EV_ADD);
    st.read_registered[slot] = 1;
  }
}

void farewell_pass(Backend& b, HTTPService& svc, LoopState& st) {
  // Each held stream gets one best-effort goodbye send and is closed whether or not the send went
  // out.
  static constexpr uint8_t ws_close[] = {0x88, 0x02, 0x03, 0xE9};
  static constexpr std::string_view sse_close = ": close\n\n";
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    const int64_t fd = st.slot_fd[slot];
    if (fd == -1 || (!st.is_sse[slot] && !st.is_ws[slot])) continue;
    if (st.is_ws[slot]) {
      (void)send_bytes(fd, ws_close, sizeof ws_close);
    } else {
      (void)send_bytes(fd, reinterpret_cast<const uint8_t*>(sse_close.data()), sse_close.size());
    }
    _close_slot(b, svc, st, slot, fd);
  }
}

void date_refresh(LoopState& st) {
  const auto now = static_cast<int64_t>(::time(nullptr));
  // The date text is formatted again only when the second changes.
  if (now != st.date_second) {
    st.date_second = now;
    st.date_header = http::date::http_date_from_unix(now);
  }
}

}  // namespace

// ---- state -------------------------------------------------------------------------

LoopState::LoopState(const server_config::ServerConfig& cfg, offload::OffloadPool* pool)
    : offload(pool, cfg.max_connections),
      max_connections(cfg.max_connections),
      provision_pool(cfg.max_connections, cfg),
      slot_fd(static_cast<size_t>(cfg.max_connections), -1),
      outbox(static_cast<size_t>(cfg.max_connections)),
      bytes_sent(static_cast<size_t>(cfg.max_connections), 0),
      request_start_ns(static_cast<size_t>(cfg.max_connections), 0),
      is_sse(static_cast<size_t>(cfg.max_connections), 0),
      is_ws(static_cast<size_t>(cfg.max_connections), 0),
      read_registered(static_cast<size_t>(cfg.max_connections), 0),
      idle_deadline_ns(static_cast<size_t>(cfg.max_connections), 0),
      ws_states(static_cast<size_t>(cfg.max_connections), websocket::WSState(cfg.max_body)),
      fd_to_slot(65536, -1),
      config(cfg) {
  // Every per-slot array holds max_connections entries indexed by slot; fd_to_slot starts at 65536
  // entries and accept_batch grows it.
  server_metrics.pool_capacity = cfg.max_connections;
}

// ---- close -------------------------------------------------------------------------

void _close_slot(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  // The service learns of a held stream's end before its flags are cleared.
  if (st.is_sse[slot] || st.is_ws[slot]) svc.sse_slot_disconnected(slot);
  const auto ufd = static_cast<uint64_t>(fd);
  if (st.read_registered[slot]) b.try_delete_read(fd);
  (void)reg(b, ufd, kq::EVFILT_WRITE, kq::EV_DELETE);
  // Timers keyed by the descriptor are deleted before close, so none fires for a later connection
  // given the same number.
  b.try_delete_timer(BODY_TIMER_BASE + ufd);
  b.try_delete_timer(HEARTBEAT_TIMER_BASE + ufd);
  st.is_sse[slot] = 0;
  st.is_ws[slot] = 0;
  st.read_registered[slot] = 0;
  st.ws_states[slot].reset();
  ConnectionProvision& p = st.provision_pool[slot];
  // An unsent file body is closed with the connection.
  if (p.file_fd >= 0) {
    ::close(static_cast<int>(p.file_fd));
    p.file_fd = -1;
    p.file_offset = 0;
    p.file_remaining = 0;
  }
  ::close(static_cast<int>(fd));
  st.slot_fd[slot] = -1;
  if (ufd < st.fd_to_slot.size()) st.fd_to_slot[ufd] = -1;
  p.prepare_for_new_request(false);
  p.requests_served = 0;
  // Give back what one large request or response grew, keep the usual size.
  const auto keep = static_cast<size_t>(st.provision_pool.buffer_size());
  // Buffers above 64 KiB are swapped for fresh ones reserved at the pool's buffer size.
  if (p.buffer.capacity() > kShrinkAbove) {
    Bytes fresh;
    fresh.reserve(keep);
    p.buffer.swap(fresh);
  }
  Bytes& out = st.outbox[slot];
  if (out.capacity() > kShrinkAbove) Bytes().swap(out);
  // The outbox's storage becomes the spare when there is none, so the next response can encode
  // into it.
  if (p.spare_outbox.capacity() == 0) p.spare_outbox.swap(out);
  out.clear();
  if (p.spare_outbox.capacity() > kShrinkAbove) {
    Bytes fresh;
    fresh.reserve(keep);
    p.spare_outbox.swap(fresh);
  }
  // A parked slot stays taken until its worker's answer has been collected;
  // otherwise that answer would reach the next connection of the slot.
  if (!is_parked(st, slot)) st.provision_pool.release(slot);
  // active counts open connections, not taken pool slots, so it drops even for a parked slot.
  st.active -= 1;
  st.server_metrics.closes_total += 1;
}

void _close_between_requests(Backend& b, HTTPService& svc, LoopState& st, int64_t count) {
  for (int64_t slot = 0; slot < count; ++slot) {
    const int64_t fd = st.slot_fd[slot];
    if (fd == -1 || is_parked(st, slot)) continue;
    ConnectionProvision& p = st.provision_pool[slot];
    // Only connections waiting for a new request with nothing buffered close; partial heads and
    // responses in progress are left.
    if (p.state == READING_HEADERS && p.buffer.empty()) _close_slot(b, svc, st, slot, fd);
  }
}

// ---- read path -------------------------------------------------------------------

void _handle_read_headers(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto& cfg = st.config;
  // Compared at the end to tell whether a request was answered during this call.
  const int64_t served_at_start = p.requests_served;

  // The request's start is stamped whether or not heads are timed: the
  // access log measures every request from it.
  const int64_t now = monotonic_ns();
  if (st.request_start_ns[slot] == 0) st.request_start_ns[slot] = now;
  if (cfg.header_timeout >= 1) {
    // Whole seconds: with header_timeout 5, a head started 4.9 s ago passes and one started 5.0 s
    // ago gets a 408.
    if ((now - st.request_start_ns[slot]) / kSecond >= cfg.header_timeout) {
      early_error(b, svc, st, slot, fd, http::common_response::RequestTimeout());
      return;
    }
  }

  // A pipelined head that is already complete needs no receive first: bytes
  // still in the socket are read at its next readiness. This saves one
  // failing receive per pipelined request.
  std::optional<int64_t> end;
  if (!p.buffer.empty()) {
    end = header::find_header_end(p.buffer, p.header_scan_from);
    // Remembers how far the search got, so the next one does not rescan the same bytes.
    if (!end) p.header_scan_from = static_cast<int64_t>(p.buffer.size());
  }
  if (!end) {
    IoResult r = recv_append(fd, p.recv_chunk, static_cast<size_t>(st.provision_pool.buffer_size()), p.buffer);
    // A receive error, or EOF before any byte, closes; EOF after some bytes sets peer_gone, so a
    // complete buffered request is still answered.
    if (r.kind == Io::Fail || (r.kind == Io::Ok && r.n == 0 && p.buffer.empty())) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    // Would-block with nothing buffered returns before the tail, so read interest is not added
    // here; accept_batch adds it for a new connection.
    if (r.kind == Io::Again && p.buffer.empty()) return;
    if (r.kind == Io::Ok && r.n == 0) p.peer_gone = true;
  }
  // The request has started: from here its head, body and response are
  // timed by their own limits, not by idleness.
  st.idle_deadline_ns[slot] = 0;

  // The lambda lets each refusal return early while the tail below still runs for every outcome.
  [&] {
    if (static_cast<int64_t>(p.buffer.size()) > buffered_cap(cfg)) {
      early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
      return;
    }
    if (!end) end = header::find_header_end(p.buffer, p.header_scan_from);
    if (!end) return;
    const int64_t head_length = *end;
    // head_length is the length found by find_header_end, held to max_header_bytes with a 431.
    if (head_length > cfg.max_header_bytes) {
      early_error(b, svc, st, slot, fd, header_fields_too_large());
      return;
    }
    auto parsed = header::parse_request_headers(
        header::ByteView(p.buffer.data(), head_length), p.header_scan_from);
    if (!parsed.ok()) {
      early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
      return;
    }
    if (static_cast<int64_t>(parsed->path.size()) > cfg.max_uri_length) {
      early_error(b, svc, st, slot, fd, http::common_response::URITooLong());
      return;
    }
    const int64_t content_length = parsed->headers.content_length();
    const bool chunked = parsed->is_chunked_body();
    // A content-length over max_body is refused before any body byte is read; a chunked body is
    // checked as it decodes.
    if (!chunked && content_length > cfg.max_body) {
      early_error(b, svc, st, slot, fd, http::common_response::PayloadTooLarge());
      return;
    }
    p.parsed = std::move(parsed.value());

    // With no body the request ends with its head and is answered at once.
    if (content_length < 1 && !chunked) {
      p.request_end = head_length;
      p.state = DISPATCHED;
      _process_request(b, slot, fd, svc, st);
      return;
    }

    // 100 Continue goes out only when a body is expected, and its send result is ignored.
    if (auto expect = p.parsed->headers.get("expect"); expect && *expect == "100-continue") {
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)send_bytes(fd, reinterpret_cast<const uint8_t*>(interim.data()), interim.size());
    }
    // Bytes already received behind the head: body bytes, and possibly the start of a pipelined
    // request.
    const int64_t behind = static_cast<int64_t>(p.buffer.size()) - head_length;
    if (chunked) {
      // expected is max_body while chunks arrive; request_end stays 0 until chunked_finished sets
      // it.
      p.body = server::BodySpan{cfg.max_body, 0, head_length, true};
      p.request_end = 0;
    } else {
      // Head 100 bytes, content_length 10, buffer 105: received 5 and request_end 110, so
      // read_body waits for 5 more bytes.
      p.body = server::BodySpan{content_length, behind, head_length, false};
      p.request_end = head_length + content_length;
    }
    p.state = READING_BODY;
    body_timer_add(b, st, fd);

    if (chunked) {
      if (behind <= 0) return;
      int64_t result = decode_chunked(p);
      if (result == -1) {
        early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
        return;
      }
      // Chunks that came with the head are held to the same limits.
      if (chunked_too_large(p, cfg)) {
        early_error(b, svc, st, slot, fd, http::common_response::PayloadTooLarge());
        return;
      }
      if (result < 0) return;
      chunked_finished(p);
      body_complete(b, svc, st, slot, fd);
      return;
    }
    if (behind >= content_length) body_complete(b, svc, st, slot, fd);
  }();

  // Tail.
  if (st.slot_fd[slot] != -1) {
    ConnectionProvision& q = st.provision_pool[slot];
    // A peer that has ended with no complete request left is closed here, after any answer went
    // out.
    if (q.peer_gone && q.state == READING_HEADERS) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    if (q.state == READING_HEADERS || q.state == READING_BODY) {
      if (!st.read_registered[slot]) {
        (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD);
        st.read_registered[slot] = 1;
      }
    }
  }
  // When no request completed in this call, the next search starts at the buffer's end and covers
  // only new bytes.
  if (p.requests_served == served_at_start) p.header_scan_from = static_cast<int64_t>(p.buffer.size());
}

void _drain_pipelined(Backend& b, HTTPService& svc, LoopState& st, int64_t slot, int64_t fd) {
  for (;;) {
    if (st.slot_fd[slot] == -1 || is_parked(st, slot)) return;
    ConnectionProvision& p = st.provision_pool[slot];
    if (p.state != READING_HEADERS || p.buffer.empty()) return;
    const int64_t served = p.requests_served;
    _handle_read_headers(b, svc, st, slot, fd);
    // A call that answered no request made no progress (incomplete head, body still to come, or
    // parked), so the loop stops instead of spinning.
    if (st.slot_fd[slot] == -1 || st.provision_pool[slot].requests_served == served) return;
  }
}

// ---- dispatch --------------------------------------------------------------------

namespace {

HTTPResponse metrics_page(LoopState& st) {
  // The pool and connection gauges are refreshed each time the page is requested.
  st.server_metrics.pool_available = st.provision_pool.available_count();
  st.server_metrics.active_connections = st.active;
  std::string text = st.server_metrics.to_text();
  HTTPResponse response(Bytes(text.begin(), text.end()), header::Headers(),
                        cookie::response_cookie_jar::ResponseCookieJar(), 200, "OK", "HTTP/1.1");
  response.headers.set_bytes("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  return response;
}

HTTPResponse run_func(HTTPService& svc, const HTTPRequest& request, ConnectionProvision& p) {
  // A throwing handler gives a 500 and the connection closes after it.
  try {
    return svc.func(request);
  } catch (...) {
    p.close_after = true;
    return http::common_response::InternalError();
  }
}

}  // namespace

void _process_request(Backend& b, int64_t slot, int64_t fd, HTTPService& svc, LoopState& st) {
  ConnectionProvision& p = st.provision_pool[slot];
  // The parsed head is moved out so the slot holds none while the request is answered.
  header::ParsedRequestHeaders parsed = std::move(*p.parsed);
  p.parsed.reset();
  Bytes body;
  if (p.body) {
    const auto start = static_cast<size_t>(p.body->start);
    const auto end = start + static_cast<size_t>(p.body->expected);
    // The body is copied only when every expected byte is in the buffer; otherwise the request
    // gets an empty body.
    if (end <= p.buffer.size())
      body.assign(p.buffer.begin() + static_cast<std::ptrdiff_t>(start),
                  p.buffer.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::optional<HTTPRequest> built;
  try {
    built.emplace(HTTPRequest::from_parsed(st.address, std::move(parsed), std::move(body), st.config.max_uri_length));
  } catch (...) {
    // A request that cannot be built gets a 400 and the connection closes.
    early_error(b, svc, st, slot, fd, http::common_response::BadRequest());
    return;
  }
  HTTPRequest& request = *built;
  request.slot = slot;
  request.peer_address = p.peer_address;
  request.peer_port = p.peer_port;

  // Without keep-alive every response closes; with it only a request asking "connection: close"
  // does.
  p.close_after = st.keep_alive ? request.headers.value_equals_ignore_case("connection", "close") : true;
  // Kept per slot, since the response may be finished by a worker after the request object is
  // gone.
  st.offload.is_head[slot] = request.method == "HEAD";
  st.offload.is_http11[slot] = request.protocol == "HTTP/1.1";
  if (st.config.access_log) {
    p.log_method = request.method;
    p.log_path = request.uri.path;
  }

  // The metrics page bypasses the service and workers and does not itself ask for a close.
  if (st.config.metrics && request.uri.path == "/__metrics") {
    built.reset();
    HTTPResponse page = metrics_page(st);
    p.close_after = false;
    _finish_response(b, slot, fd, svc, st, std::move(page));
    return;
  }

  std::optional<HTTPResponse> response;
  // A throw from the local routes is dropped, and the request falls through to offload or the
  // handler.
  if (svc.local_routes_first()) {
    try {
      response = svc.serve_local(request);
    } catch (...) {
      response.reset();
    }
  }
  auto& off = st.offload;
  // Offloaded only when a pool exists, the slot has a store entry, and fewer than kOffloadCap
  // requests are out.
  if (!response && off.pool && slot < off.pool->n_slots && off.in_flight <= kOffloadCap - 1) {
    offload::OffloadPool& pool = *off.pool;
    int64_t lane = 0;
    // With one lane the request always goes to lane 0, as does a path that matches no prefix.
    if (pool.lane_count() >= 2) {
      lane = offload::match_path_prefix(pool.lane_prefixes, request.uri.path);
      if (lane < 0) lane = 0;
    }
    // The path is copied before the request moves into the store.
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
    // Executor lanes record the slot's lane and park it; direct_job may take it at once, and when
    // queue_submit returns true the lane's queued slots are flushed and run inline here.
    if (pool.lane_is_executor(lane)) {
      if (static_cast<size_t>(slot) < pool.slot_lane.size()) pool.slot_lane[static_cast<size_t>(slot)] = lane;
      park();
      if (svc.direct_job(slot)) return;
      if (off.queue_submit(slot, lane)) _run_inline(b, svc, st, off.flush_lane(lane));
      return;
    }
    // A refused submit takes the request back from the store and answers it inline.
    if (pool.submit(slot, path)) {
      park();
      return;
    }
    built.emplace(std::move(*entry));
    entry.reset();
  }
  if (!response) response = run_func(svc, *built, p);
  // after_response sees the method and path with the response, whichever route produced it.
  HTTPResponse answer = svc.after_response(built->method, built->uri.path, std::move(*response));
  built.reset();
  _finish_response(b, slot, fd, svc, st, std::move(answer));
}

void _run_inline(Backend& b, HTTPService& svc, LoopState& st, const std::vector<int64_t>& slots) {
  auto& off = st.offload;
  for (int64_t slot : slots) {
    // Slots no longer parked are skipped, so a slot listed twice runs once.
    if (slot < 0 || slot >= static_cast<int64_t>(st.slot_fd.size()) || !off.parked[slot]) continue;
    off.parked[slot] = 0;
    off.in_flight -= 1;
    auto& entry = off.pool->requests[static_cast<size_t>(slot)];
    std::optional<HTTPRequest> request = std::move(entry);
    entry.reset();
    // The connection closed meanwhile: the request is dropped and the pool slot _close_slot kept
    // is released.
    if (st.slot_fd[slot] == -1) {
      request.reset();
      off.pool->discard(slot);
      st.provision_pool.release(slot);
      continue;
    }
    ConnectionProvision& p = st.provision_pool[slot];
    HTTPResponse response = request ? run_func(svc, *request, p) : http::common_response::InternalError();
    // A parked slot with no stored request gets a 500 and the connection closes.
    if (!request) p.close_after = true;
    const std::string method = request ? request->method : std::string();
    const std::string path = request ? request->uri.path : std::string();
    request.reset();
    HTTPResponse answer = svc.after_response(method, path, std::move(response));
    _finish_response(b, slot, st.slot_fd[slot], svc, st, std::move(answer));
    if (st.slot_fd[slot] != -1) _drain_pipelined(b, svc, st, slot, st.slot_fd[slot]);
  }
}

void _complete_one(Backend& b, HTTPService& svc, LoopState& st, int64_t slot) {
  auto& off = st.offload;
  // Completions for slots not parked are ignored, so a duplicate completion does nothing.
  if (slot < 0 || slot >= st.max_connections || !off.parked[slot]) return;
  off.parked[slot] = 0;
  off.in_flight -= 1;
  offload::OffloadPool& pool = *off.pool;
  auto& entry = pool.responses[static_cast<size_t>(slot)];
  // No response was stored: the connection closes, or the slot is released if it already closed.
  if (!entry) {
    pool.discard(slot);
    if (st.slot_fd[slot] == -1) {
      st.provision_pool.release(slot);
    } else {
      _close_slot(b, svc, st, slot, st.slot_fd[slot]);
    }
    return;
  }
  HTTPResponse response = std::move(*entry);
  entry.reset();
  // A raised handler still sends its response, but the connection closes after it.
  if (pool.raised(slot)) st.provision_pool[slot].close_after = true;
  if (st.slot_fd[slot] == -1) {
    pool.discard(slot);
    st.provision_pool.release(slot);
    return;
  }
  // Frames sent before the completion (a stream's begin, early chunks) are
  // applied before the head goes out. An upgrade counts too: were its
  // registration read after the 101, the walk would find the WebSocket's
  // stream already over and end it.
  const bool begins_stream = response.streamed || websocket::is_ws_upgrade_response(response);
  if (begins_stream && st.stream_fd != -1 && pool.slot_channel_stream(slot)) deliver_frames(svc, st.stream_fd);
  _finish_response(b, slot, st.slot_fd[slot], svc, st, std::move(response));
  if (st.slot_fd[slot] != -1) _drain_pipelined(b, svc, st, slot, st.slot_fd[slot]);
}

void _service_completions(Backend& b, HTTPService& svc, LoopState& st) {
  offload::OffloadPool* pool = st.offload.pool;
  if (!pool) return;
  const std::vector<int64_t> slots = pool->drain_completions();
  std::vector<int64_t> aborts;
  // Aborts are taken before completions run and read as slot and stream id pairs; a trailing odd
  // entry is ignored.
  aborts.swap(pool->pending_aborts);
  for (int64_t slot : slots) _complete_one(b, svc, st, slot);
  auto& off = st.offload;
  for (size_t i = 0; i + 1 < aborts.size(); i += 2) {
    const int64_t slot = aborts[i];
    const int64_t stream_id = aborts[i + 1];
    if (slot < 0 || slot >= st.max_connections || st.slot_fd[slot] == -1) continue;
    if (!st.is_sse[slot] && !st.is_ws[slot]) continue;
    // An abort naming an earlier stream on a reused slot is ignored.
    if (off.stream_id[slot] != stream_id) continue;
    const int64_t fd = st.slot_fd[slot];
    // Output the service still holds is sent once, best effort, before the close.
    const Bytes data = svc.sse_drain_slot(slot);
    if (!data.empty()) {
      Bytes out;
      if (off.stream_chunked[slot]) {
        http::chunked::append_chunk_size(out, static_cast<int64_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        out.push_back('\r');
        out.push_back('\n');
      } else {
        out = data;
      }
      (void)send_bytes(fd, out.data(), out.size());
    }
    off.stream_id[slot] = 0;
    reset_slot_ack(st, slot);
    // No terminator: the client of a chunked stream sees the body cut short.
    _close_slot(b, svc, st, slot, fd);
  }
}

// ---- write path ------------------------------------------------------------------

void _finish_response(Backend& b, int64_t slot, int64_t fd, HTTPService& svc, LoopState& st,
                      HTTPResponse response) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto& cfg = st.config;
  auto& off = st.offload;

  // A streamed response holds the slot as SSE and never asks for a close itself.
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
    // The upgrade response carries no content-length or content-type, and gets no connection
    // header below.
    response.headers.pop("content-length");
    response.headers.pop("content-type");
    off.held_count += 1;
  }
  // With a limit of 100, the response to the 100th request (requests_served 99) says close.
  if (cfg.max_requests_per_connection >= 1 && !p.close_after &&
      p.requests_served + 1 >= cfg.max_requests_per_connection)
    p.close_after = true;
  // HEAD keeps the headers but drops the body and closes any file body.
  if (off.is_head[slot]) {
    Bytes().swap(response.body);
    if (response.file_fd >= 0) {
      ::close(static_cast<int>(response.file_fd));
      response.file_fd = -1;
      response.file_length = 0;
    }
  }
  if (!upgrade) response.headers.set_bytes("connection", p.close_after ? "close" : "keep-alive");
  p.log_status = response.status_code;
  off.ack_on_send[slot] = 0;
  // A new response cancels any ack backlog left by an earlier stream.
  if (off.pending_ack[slot] >= 1) {
    off.pending_ack[slot] = 0;
    off.pending_ack_slots -= 1;
  }
  if (response.streamed) {
    response.headers.pop("content-length");
    off.stream_id[slot] = response.stream_id;
    const int64_t status = response.status_code;
    // Chunked framing only for a worker-channel stream to an HTTP/1.1 client, with a status that
    // may carry a body, and not for HEAD.
    const bool framed = channel_stream(st, slot) && off.is_http11[slot] && !(status >= 100 && status <= 199) &&
                        status != 204 && status != 304 && !upgrade && !off.is_head[slot];
    off.stream_chunked[slot] = framed ? 1 : 0;
    if (framed) response.headers.set_bytes("transfer-encoding", "chunked");
  } else {
    off.stream_chunked[slot] = 0;
    off.stream_id[slot] = 0;
    if (off.pool && static_cast<size_t>(slot) < off.pool->slot_ack_fd.size()) off.pool->slot_ack_fd[static_cast<size_t>(slot)] = -1;
  }
  // An upgrade keeps the response's stream id, so later aborts can name the WebSocket.
  if (upgrade) off.stream_id[slot] = response.stream_id;
  if (!response.headers.get("date")) {
    date_refresh(st);
    response.headers.set_bytes("date", st.date_header);
  }
  const int64_t file_fd = response.file_fd;
  const int64_t file_offset = response.file_offset;
  const int64_t file_length = response.file_length;
  // The slot takes ownership of the file descriptor; the response keeps -1.
  response.file_fd = -1;

  // The spare's storage is reused for the encoded response.
  Bytes spare = std::move(p.spare_outbox);
  p.spare_outbox = Bytes();
  st.outbox[slot] = HTTPResponse::encode_into(std::move(response), std::move(spare));

  st.bytes_sent[slot] = 0;
  // Any file left from an earlier response is closed before the new one is recorded.
  if (p.file_fd >= 0) ::close(static_cast<int>(p.file_fd));
  p.file_fd = -1;
  p.file_offset = 0;
  p.file_remaining = 0;
  if (file_fd >= 0) {
    p.file_fd = file_fd;
    p.file_offset = file_offset;
    p.file_remaining = file_length;
  }
  p.state = WRITING;

  Bytes& out = st.outbox[slot];
  // An empty encoding sends nothing and goes straight to the file body.
  if (!out.empty()) {
    IoResult r = send_bytes(fd, out.data(), out.size());
    if (r.kind == Io::Fail) {
      _close_slot(b, svc, st, slot, fd);
      return;
    }
    st.bytes_sent[slot] = r.n;
  }
  // The file body starts only after the whole head went out; any rest waits for write readiness.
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

int64_t _pump_body_fd(ConnectionProvision& p, int64_t fd) {
  auto finish = [&p](int64_t result) {
    if (p.file_fd >= 0) ::close(static_cast<int>(p.file_fd));
    p.file_fd = -1;
    p.file_offset = 0;
    p.file_remaining = 0;
    return result;
  };
  // No file: nothing to pump, counted as done.
  if (p.file_fd < 0) {
    p.file_offset = 0;
    p.file_remaining = 0;
    return 1;
  }
  while (p.file_remaining >= 1) {
    off_t offset = static_cast<off_t>(p.file_offset);
    // sendfile advances the local copy of the offset; the slot's position is moved by n.
    ssize_t n = ::sendfile(static_cast<int>(fd), static_cast<int>(p.file_fd), &offset,
                           static_cast<size_t>(p.file_remaining));
    if (n > 0) {
      p.file_offset += n;
      p.file_remaining -= n;
      continue;
    }
    // EINTR and EAGAIN keep the position for the next write readiness.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // A failure, or a file shorter than its recorded range: the promised
    // length cannot be delivered, so the connection ends.
    return finish(-1);
  }
  return finish(1);
}

void _after_send(Backend& b, int64_t slot, int64_t fd, HTTPService& svc, LoopState& st) {
  ConnectionProvision& p = st.provision_pool[slot];
  const auto& cfg = st.config;
  // Metrics and the access log count once per response, a held stream at its head.
  if (cfg.metrics) st.server_metrics.count_response(p.log_status, st.bytes_sent[slot], st.active);
  if (cfg.access_log && !p.log_method.empty()) {
    // Duration in microseconds from the request's first byte.
    const int64_t dur_us = (monotonic_ns() - st.request_start_ns[slot]) / 1000;
    vintra_http::access_log::log_access(p.log_method, p.log_path, p.log_status, dur_us, st.bytes_sent[slot]);
  }
  if (p.close_after) {
    if (st.is_ws[slot] && st.ws_states[slot].close_sent) {
      // Our close frame is out: wait up to 2 s for the client's own close.
      Bytes().swap(st.outbox[slot]);
      st.bytes_sent[slot] = 0;
      p.state = WEBSOCKET;
      if (st.idle_deadline_ns[slot] == 0) st.idle_deadline_ns[slot] = monotonic_ns() + 2 * kSecond;
      if (!st.read_registered[slot]) (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD);
      st.read_registered[slot] = 1;
      return;
    }
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  if (cfg.max_requests_per_connection >= 1 && p.requests_served >= cfg.max_requests_per_connection) {
    _close_slot(b, svc, st, slot, fd);
    return;
  }
  // A held stream keeps the slot: its outbox is freed, reading resumes unless a WebSocket is
  // paused, and a one-shot heartbeat timer is armed.
  if (st.is_ws[slot] || st.is_sse[slot]) {
    const bool ws = st.is_ws[slot] != 0;
    Bytes().swap(st.outbox[slot]);
    st.bytes_sent[slot] = 0;
    p.state = ws ? WEBSOCKET : SSE_HELD;
    st.idle_deadline_ns[slot] = 0;
    if (!st.read_registered[slot] && !(ws && st.ws_states[slot].read_paused)) {
      (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD);
      st.read_registered[slot] = 1;
    }
    if (cfg.heartbeat_ms >= 1)
      (void)reg(b, HEARTBEAT_TIMER_BASE + static_cast<uint64_t>(fd), kq::EVFILT_TIMER, kq::EV_ADD | kq::EV_ONESHOT,
                cfg.heartbeat_ms);
    return;
  }
  // Keep-alive: the slot is reset for the next request on the same connection.
  p.requests_served += 1;
  p.prepare_for_new_request(true);
  // The outbox's storage becomes the spare for the next response.
  p.spare_outbox.swap(st.outbox[slot]);
  st.outbox[slot].clear();
  st.bytes_sent[slot] = 0;
  // 0 so the next head stamps its own start and the header timeout does not run while idle.
  st.request_start_ns[slot] = 0;
  if (cfg.idle_timeout >= 1) st.idle_deadline_ns[slot] = monotonic_ns() + cfg.idle_timeout * kSecond;
  // Read interest returns for the next request.
  want_read(b, st, slot, fd);
}

// ---- driver ------------------------------------------------------------------------

std::unique_ptr<LoopState> prepare_loop(int64_t listen_fd, Backend& b, const server_config::ServerConfig& config,
                                        const std::string& address, bool keep_alive, int64_t shutdown_fd,
                                        int64_t bus_fd, offload::OffloadPool* offload_pool, int64_t stream_fd) {
  // sendfile has no MSG_NOSIGNAL: a reset peer must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The listener is non-blocking and edge-triggered (EV_CLEAR), which is why accept_batch retries
  // on the next pass until an accept would block.
  if (auto r = kq::set_nonblocking(static_cast<int>(listen_fd)); !r.ok()) throw r.error();
  if (auto r = kq::kevent_register_one(b.kq(), static_cast<uint64_t>(listen_fd), kq::EVFILT_READ,
                                       kq::EV_ADD | kq::EV_CLEAR);
      !r.ok())
    throw r.error();
  // The shutdown, bus and stream descriptors are level-triggered reads; the ones below 0 are not
  // in use.
  for (int64_t fd : {shutdown_fd, bus_fd, stream_fd})
    if (fd >= 0) (void)reg(b, static_cast<uint64_t>(fd), kq::EVFILT_READ, kq::EV_ADD);
  auto st = std::make_unique<LoopState>(config, offload_pool);
  st->completion_fd = -1;
  if (offload_pool && offload_pool->completion_read >= 0) {
    st->completion_fd = offload_pool->completion_read;
    (void)reg(b, static_cast<uint64_t>(st->completion_fd), kq::EVFILT_READ, kq::EV_ADD);
  }
  // The tick timer is one-shot and on_timer re-arms it.
  if (config.tick_ms >= 1) (void)reg(b, TICK_TIMER_IDENT, kq::EVFILT_TIMER, kq::EV_ADD | kq::EV_ONESHOT, config.tick_ms);
  st->listen_fd = listen_fd;
  st->address = address;
  st->keep_alive = keep_alive;
  st->shutdown_fd = shutdown_fd;
  st->bus_fd = bus_fd;
  st->stream_fd = stream_fd;
  qv_core::print_line("Event loop started (kqueue, max_connections=" + std::to_string(config.max_connections) + ")");
  // The first sweep runs no earlier than a second from now.
  st->last_sweep_ns = monotonic_ns();
  st->date_second = static_cast<int64_t>(::time(nullptr));
  st->date_header = http::date::http_date_from_unix(st->date_second);
  return st;
}

bool _run_pass(HTTPService& svc, Backend& b, LoopState& st, int64_t n) {
  bool stop = false;
  // Connections left pending by the last batch are accepted before any event.
  if (st.accept_pending) accept_batch(b, svc, st, 0);
  for (int64_t i = 0; i < n; ++i) {
    const kq::KEvent& ev = b.events()[i];
    // Events carrying EV_ERROR are skipped.
    if (ev.flags & kq::EV_ERROR) continue;
    const auto ident = static_cast<int64_t>(ev.ident);
    // Shutdown stops the pass; events after it in the batch are not handled, but after_events
    // still runs.
    if (st.shutdown_fd >= 0 && ident == st.shutdown_fd) {
      stop = true;
      break;
    }
    if ((st.bus_fd >= 0 && ident == st.bus_fd) || (st.stream_fd >= 0 && ident == st.stream_fd)) {
      deliver_frames(svc, ident);
      continue;
    }
    if (st.completion_fd >= 0 && ident == st.completion_fd) {
      _service_completions(b, svc, st);
      continue;
    }
    if (ident == st.listen_fd && ev.filter == kq::EVFILT_READ) {
      accept_batch(b, svc, st, ev.data);
      continue;
    }
    if (ev.filter == kq::EVFILT_READ) {
      const int64_t slot = slot_of_fd(st, ev.ident);
      if (slot != -1) on_readable(b, svc, st, slot, ident, (ev.flags & kq::EV_EOF) != 0);
      continue;
    }
    if (ev.filter == kq::EVFILT_WRITE) {
      on_writable(b, svc, st, ident);
      continue;
    }
    if (ev.filter == kq::EVFILT_TIMER) on_timer(b, svc, st, ev.ident);
  }
  // after_events runs even when the wait timed out with no events.
  after_events(b, svc, st);
  return stop;
}

void _run_shutdown(HTTPService& svc, Backend& b, LoopState& st) {
  st.draining = true;
  // The listener is closed first, so no new connection arrives during the drain.
  b.try_delete_read(st.listen_fd);
  ::close(static_cast<int>(st.listen_fd));
  st.accept_pending = false;
  // The pipe stays readable and nobody reads the channels now: neither may
  // wake the drain's waits.
  for (int64_t fd : {st.shutdown_fd, st.bus_fd, st.stream_fd})
    if (fd >= 0) b.try_delete_read(fd);
  // The first farewell ends every held stream at once.
  farewell_pass(b, svc, st);
  // Idle kept-alive connections close immediately.
  _close_between_requests(b, svc, st, st.max_connections);
  const int64_t start = monotonic_ns();
  while (st.active > 0 || st.offload.in_flight >= 1) {
    if (monotonic_ns() - start > kDrainNs) break;
    if (st.offload.pool && st.offload.queued != 0) _run_inline(b, svc, st, st.offload.flush_submits());
    // Waits in 100 ms steps, so the drain's deadline is checked often.
    auto polled = b.poll(100);
    if (!polled.ok()) throw polled.error();
    const int64_t n = polled.value();
    // Workers may still finish parked requests: their answers go out, and a
    // connection left idle by one is closed in this same turn.
    _service_completions(b, svc, st);
    _close_between_requests(b, svc, st, st.max_connections);
    for (int64_t i = 0; i < n; ++i) {
      const kq::KEvent& ev = b.events()[i];
      if (ev.flags & kq::EV_ERROR) continue;
      if (ev.filter == kq::EVFILT_WRITE) {
        // A response still being written is finished within the drain.
        on_writable(b, svc, st, static_cast<int64_t>(ev.ident));
      } else if (ev.filter == kq::EVFILT_READ) {
        const int64_t slot = slot_of_fd(st, ev.ident);
        // Reads are only dropped: nothing is read during the drain.
        if (slot != -1) drop_read(b, st, slot, static_cast<int64_t>(ev.ident));
      }
    }
  }
  // A second farewell ends streams that late completions started during the drain.
  farewell_pass(b, svc, st);
  if (st.offload.pool && st.offload.queued != 0) _run_inline(b, svc, st, st.offload.flush_submits());
}

void _close_remaining(HTTPService& svc, Backend& b, LoopState& st) {
  // Whatever the drain did not finish is closed without a response.
  for (int64_t slot = 0; slot < st.max_connections; ++slot)
    if (st.slot_fd[slot] != -1) _close_slot(b, svc, st, slot, st.slot_fd[slot]);
}

void run_event_loop(int64_t listen_fd, HTTPService& svc, Backend& b, const server_config::ServerConfig& config,
                    const std::string& address, bool keep_alive, int64_t shutdown_fd, int64_t bus_fd,
                    offload::OffloadPool* offload_pool, int64_t stream_fd) {
  std::unique_ptr<LoopState> st =
      prepare_loop(listen_fd, b, config, address, keep_alive, shutdown_fd, bus_fd, offload_pool, stream_fd);
  for (;;) {
    // A one-second wait keeps after_events and the sweep running even with no traffic.
    auto polled = b.poll(1000);
    if (!polled.ok()) throw polled.error();
    if (_run_pass(svc, b, *st, polled.value())) break;
  }
  _run_shutdown(svc, b, *st);
  _close_remaining(svc, b, *st);
}

}  // namespace vintra_http::event_loop
