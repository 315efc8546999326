/*
 * Builds, parses and sends the side-channel datagrams a loop and its worker threads exchange:
 * tagged submit-channel datagrams, stream acks, hold registrations and stream frames. Every layout
 * is written byte by byte in little-endian by put_le and read back by get_le, and decoders return
 * views into the caller's buffer rather than copies. Sending escalates in steps: send_datagram
 * only retries with yields; send_quickly and send_when_room add polling for room with the
 * interpreter let go; _place_stream_frame sleeps between tries while it keeps reading the stream's
 * acks.
 */
#include "qv_wsgi/handler/handler_datagrams.hpp"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "qv_core/bus_writer.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/handler/hold.hpp"
#include "vintra_http/broadcast.hpp"
#include "vintra_http/offload/channel_send.hpp"

namespace qv_wsgi::handler {

namespace {

// Writes the low `width` bytes of v, least significant first, and drops the rest: v = 0x0102 with
// width 2 appends 02 01.
void put_le(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads `width` bytes at p; the caller must have checked that they lie inside the buffer.
uint64_t get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The view shares the span's storage, so it is valid only while that buffer lives.
std::string_view text_of(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Sends tried before any waiting begins; with the 200 us pause below, kPlaceCycles bounds a stream
// frame's wait to about 5 s.
constexpr int kSendAttempts = 64;
constexpr int kPlaceCycles = 25000;

}  // namespace

// 1 + 8 = 9 bytes, the exact size decode_disconnect_tag accepts.
std::vector<uint8_t> encode_disconnect_tag(int64_t slot) {
  std::vector<uint8_t> out;
  out.reserve(9);
  out.push_back(kTagDisconnect);
  put_le(out, static_cast<uint64_t>(slot), 8);
  return out;
}

// Only the opcode's low byte is kept; a negative slot goes out as its 64-bit two's complement.
std::vector<uint8_t> encode_ws_message_exec(int64_t slot, int64_t opcode, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(10 + payload.size());
  out.push_back(kTagWsMessage);
  put_le(out, static_cast<uint64_t>(slot), 8);
  out.push_back(static_cast<uint8_t>(opcode));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> encode_ws_message_pool(int64_t slot, int64_t opcode, std::string_view channel,
                                            std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(12 + channel.size() + payload.size());
  out.push_back(kTagWsMessage);
  put_le(out, static_cast<uint64_t>(slot), 8);
  out.push_back(static_cast<uint8_t>(opcode));
  // Two-byte channel length, which lets the reader find the payload at 12 + c.
  put_le(out, channel.size(), 2);
  out.insert(out.end(), channel.begin(), channel.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> encode_bus_frame_tag(int64_t event_id, std::string_view channel, std::string_view payload) {
  std::vector<uint8_t> out;
  out.reserve(11 + channel.size() + payload.size());
  out.push_back(kTagBusFrame);
  put_le(out, static_cast<uint64_t>(event_id), 8);
  put_le(out, channel.size(), 2);
  out.insert(out.end(), channel.begin(), channel.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Both values are narrowed to 32 bits; a bytes of -1 goes out as FF FF FF FF, and _read_ack's
// signed cast turns it back into -1.
std::vector<uint8_t> encode_stream_ack(int64_t slot, int64_t bytes) {
  std::vector<uint8_t> out;
  out.reserve(8);
  put_le(out, static_cast<uint32_t>(static_cast<int32_t>(slot)), 4);
  put_le(out, static_cast<uint32_t>(static_cast<int32_t>(bytes)), 4);
  return out;
}

std::optional<WsPoolMessage> decode_ws_message_pool(std::span<const uint8_t> data) {
  // c sits at offset 10, after the tag, the slot and the opcode; channel "ab" with a 3-byte
  // payload gives 17 bytes, the channel at 12..13 and the payload from 14.
  if (data.size() < 12 || data[0] != kTagWsMessage) return std::nullopt;
  const size_t c = static_cast<size_t>(get_le(data.data() + 10, 2));
  if (12 + c > data.size()) return std::nullopt;
  WsPoolMessage m;
  m.slot = static_cast<int64_t>(get_le(data.data() + 1, 8));
  m.opcode = data[9];
  m.channel = text_of(data.subspan(12, c));
  m.payload = data.subspan(12 + c);
  return m;
}

std::optional<WsExecMessage> decode_ws_message_exec(std::span<const uint8_t> data) {
  if (data.size() < 10 || data[0] != kTagWsMessage) return std::nullopt;
  WsExecMessage m;
  m.slot = static_cast<int64_t>(get_le(data.data() + 1, 8));
  m.opcode = data[9];
  m.payload = data.subspan(10);
  return m;
}

std::optional<TaggedBusFrame> decode_bus_frame_tag(std::span<const uint8_t> data) {
  if (data.size() < 11 || data[0] != kTagBusFrame) return std::nullopt;
  // Here c sits at offset 9, since no opcode precedes it.
  const size_t c = static_cast<size_t>(get_le(data.data() + 9, 2));
  if (11 + c > data.size()) return std::nullopt;
  TaggedBusFrame f;
  f.event_id = static_cast<int64_t>(get_le(data.data() + 1, 8));
  f.channel = text_of(data.subspan(11, c));
  f.payload = data.subspan(11 + c);
  return f;
}

std::optional<int64_t> decode_disconnect_tag(std::span<const uint8_t> data) {
  // Any size other than 9 is rejected, even when the first 9 bytes are well formed.
  if (data.size() != 9 || data[0] != kTagDisconnect) return std::nullopt;
  return static_cast<int64_t>(get_le(data.data() + 1, 8));
}

bool send_datagram(int64_t fd, std::span<const uint8_t> bytes, int attempts) {
  if (fd < 0) return false;
  for (int i = 0; i < attempts; ++i) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short count counts as a
    // failure and the whole datagram is sent again.
    const ssize_t n = ::send(static_cast<int>(fd), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0 && static_cast<size_t>(n) == bytes.size()) return true;
    ::sched_yield();
  }
  return false;
}

AckRead _read_ack(int64_t fd, int32_t flags, int64_t slot, int64_t bytes) {
  uint8_t buf[8];
  ssize_t n;
  do {
    // Only EINTR is retried; any other outcome is judged below.
    n = ::recv(static_cast<int>(fd), buf, sizeof buf, flags);
  } while (n < 0 && errno == EINTR);
  if (n == 8) {
    return AckRead{1, static_cast<int32_t>(static_cast<uint32_t>(get_le(buf, 4))),
                   static_cast<int32_t>(static_cast<uint32_t>(get_le(buf + 4, 4)))};
  }
  // When polling, any error (such as EAGAIN) means nothing to read; a short or empty read, or an
  // error while waiting, is a failure.
  if (n < 0 && flags != 0) return AckRead{0, slot, bytes};
  return AckRead{-1, slot, bytes};
}

int64_t _place_stream_frame(int64_t fd, std::span<const uint8_t> frame, int64_t ack_fd, int64_t slot,
                            int64_t* credit) {
  // The first try is made with the thread state still held.
  if (send_datagram(fd, frame, kSendAttempts)) return 1;
  // From here until return the Python thread state stays released, so other Python threads run
  // during the sleeps.
  capi::ReleasedThreadState released;
  const struct timespec pause = {0, 200000};
  for (int cycle = 0; cycle < kPlaceCycles; ++cycle) {
    ::nanosleep(&pause, nullptr);
    // Passing 0 as bytes means that a cycle with no ack adds nothing to the credit.
    const AckRead ack = _read_ack(ack_fd, MSG_DONTWAIT, slot, 0);
    if (ack.status == 1 && ack.slot == slot) {
      // A negative byte count is the slot-closed ack.
      if (ack.bytes < 0) return 0;
      if (credit != nullptr) *credit += ack.bytes;
    }
    if (send_datagram(fd, frame, kSendAttempts)) return 1;
  }
  return -1;
}

namespace {

namespace off = vintra_http::offload;

// Up to 64 non-blocking sends, a yield after each refusal: never a wait in
// the kernel, which would hold the interpreter when this thread has it.
off::Sent send_quickly(int64_t fd, std::span<const uint8_t> bytes) {
  for (int i = 0; i < kSendAttempts; ++i) {
    const off::Sent sent = off::send_once(fd, bytes);
    // Whole or an error ends the retries at once; only Full tries again.
    if (sent != off::Sent::Full) return sent;
    ::sched_yield();
  }
  return off::Sent::Full;
}

// Waits for room on `fd`, the interpreter let go when this thread holds it,
// and sends once there is some. False when the channel fails, at
// `deadline_ns` (monotonic), or once `ended` (when given) is set; waits are
// short, so that is noticed soon.
bool send_when_room(int64_t fd, std::span<const uint8_t> bytes, int64_t deadline_ns, const std::atomic<bool>* ended) {
  // The interpreter is let go only when the Python API is ready and this thread holds it, and it
  // stays released until return.
  std::optional<capi::ReleasedThreadState> released;
  if (capi::api_ready() && capi::api().PyGILState_Check()) released.emplace();
  // Waits in 20 ms slices with the poll timeout rounded up to whole ms: 1.5 ms left gives
  // (1,500,000 + 999,999) / 1,000,000 = 2 ms.
  constexpr int64_t kSliceNs = 20'000'000;
  for (;;) {
    if (ended != nullptr && ended->load(std::memory_order_acquire)) return false;
    const int64_t left = deadline_ns - off::monotonic_now_ns();
    if (left <= 0) return false;
    pollfd p{static_cast<int>(fd), POLLOUT, 0};
    // An interrupted poll falls through to the checks and the next try.
    if (::poll(&p, 1, static_cast<int>((std::min(left, kSliceNs) + 999'999) / 1'000'000)) < 0 && errno != EINTR)
      return false;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    const off::Sent sent = off::send_once(fd, bytes);
    // Full goes round again; Whole is success and any other outcome is a failure.
    if (sent != off::Sent::Full) return sent == off::Sent::Whole;
  }
}

}  // namespace

bool send_datagram_waiting(int64_t fd, std::span<const uint8_t> bytes) {
  const off::Sent sent = send_quickly(fd, bytes);
  if (sent != off::Sent::Full) return sent == off::Sent::Whole;
  // Full, most likely with a burst its loop is reading: wait for room as
  // publishers do, for as long as they may be held.
  return send_when_room(fd, bytes, off::monotonic_now_ns() + qv_core::bus_writer::kLaneHoldNs, nullptr);
}

bool send_datagram_to_loop(int64_t fd, std::span<const uint8_t> bytes, const std::atomic<bool>& loop_ended) {
  // The completion channel's write end blocks: a send that waited in the
  // kernel would hold the interpreter until the loop drains it.
  const off::Sent sent = send_quickly(fd, bytes);
  if (sent != off::Sent::Full) return sent == off::Sent::Whole;
  // With no deadline, only a send, a failed channel or loop_ended ends the wait.
  return send_when_room(fd, bytes, INT64_MAX, &loop_ended);
}

bool _send_hold_frame(int64_t fd, int64_t slot, int64_t last_id, std::string_view channel, char kind,
                      int64_t lane) {
  // The loop answers an 'h' or 'H' control frame by subscribing the slot to the payload's channel
  // from the frame's id, so last_id sets where the hold resumes.
  return send_datagram_waiting(
      fd, vintra_http::broadcast::encode_bus_frame(hold::asgi_stream_url(kind, slot, lane), last_id, channel));
}

}  // namespace qv_wsgi::handler
