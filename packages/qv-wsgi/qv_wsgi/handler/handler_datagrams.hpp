#pragma once
// The datagrams the handler and the worker threads exchange with a loop,
// besides jobs and completions: the tagged datagrams on a lane's submit
// channel (1 disconnect, 2 WebSocket message, 3 forwarded bus frame), stream
// acks, hold registrations and stream frames. Every function here is free
// of state and may be called from any thread; sends retry a fixed number
// of times with sched_yield, and only registrations wait for room. What the
// loop must not lose on a full channel goes through its ChannelOutbox.
//
// Layouts (little-endian):
//   disconnect      [0x01][slot i64]                                    9 bytes
//   message (exec)  [0x02][slot i64][opcode u8][payload]                10 + n
//   message (pool)  [0x02][slot i64][opcode u8][c u16][channel][payload] 12 + c + n
//   bus frame       [0x03][event id i64][c u16][channel][payload]       11 + c + n
//   stream ack      [slot i32][bytes i32]; bytes -1 = the slot closed   8 bytes
// Executor lanes only ever receive the executor layout of tag 2, blocking
// pool lanes only the pool layout.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv_wsgi::handler {

inline constexpr uint8_t kTagDisconnect = 1;
inline constexpr uint8_t kTagWsMessage = 2;
inline constexpr uint8_t kTagBusFrame = 3;
// The receive buffer of every reader of tag 2; no message datagram is larger.
inline constexpr size_t kWsDatagramMax = 65546;
// Inbound cost an executor WebSocket may have unacknowledged.
inline constexpr int64_t kWsInWindow = 65536;

// ---- encoders ----
std::vector<uint8_t> encode_disconnect_tag(int64_t slot);
std::vector<uint8_t> encode_ws_message_exec(int64_t slot, int64_t opcode, std::span<const uint8_t> payload);
std::vector<uint8_t> encode_ws_message_pool(int64_t slot, int64_t opcode, std::string_view channel,
                                            std::span<const uint8_t> payload);
std::vector<uint8_t> encode_bus_frame_tag(int64_t event_id, std::string_view channel, std::string_view payload);
std::vector<uint8_t> encode_stream_ack(int64_t slot, int64_t bytes);

// ---- decoders, for the reading side; spans point into `data` ----
struct WsPoolMessage {
  int64_t slot = 0;
  int64_t opcode = 0;
  std::string_view channel;
  std::span<const uint8_t> payload;
};
// A pool-layout message datagram: at least 12 bytes, tag 2, and a channel
// length that stays inside the datagram; none otherwise.
std::optional<WsPoolMessage> decode_ws_message_pool(std::span<const uint8_t> data);

struct WsExecMessage {
  int64_t slot = 0;
  int64_t opcode = 0;
  std::span<const uint8_t> payload;
};
// An executor-layout message datagram: at least 10 bytes and tag 2.
std::optional<WsExecMessage> decode_ws_message_exec(std::span<const uint8_t> data);

struct TaggedBusFrame {
  int64_t event_id = 0;
  std::string_view channel;
  std::span<const uint8_t> payload;
};
std::optional<TaggedBusFrame> decode_bus_frame_tag(std::span<const uint8_t> data);

// The slot of an exactly 9-byte disconnect datagram.
std::optional<int64_t> decode_disconnect_tag(std::span<const uint8_t> data);

// ---- sending ----
// Up to `attempts` non-blocking sends of the whole datagram, a sched_yield
// after each failed one; true once one sent it all.
bool send_datagram(int64_t fd, std::span<const uint8_t> bytes, int attempts);

// A registration that must not be refused for a moment's full channel: 64
// sends at once, then waits for room as a held-back publisher does (at most
// qv_core::bus_writer::kLaneHoldNs, the interpreter let go meanwhile when
// this thread holds it). True once the whole datagram was sent.
bool send_datagram_waiting(int64_t fd, std::span<const uint8_t> bytes);

// A datagram the loop must get (a pool thread's completion or abort):
// without it the connection hangs and its slot stays taken. 64 sends at
// once; failing those, waits for room (the interpreter let go when this
// thread holds it) until it is sent, the channel fails, or `loop_ended`
// is set: an ended loop reads nothing more. Never blocks in the kernel.
// True once sent.
bool send_datagram_to_loop(int64_t fd, std::span<const uint8_t> bytes, const std::atomic<bool>& loop_ended);

struct AckRead {
  int64_t status = 0;  // 1 read an ack; 0 nothing to read (polling); -1 failure or a malformed ack
  int64_t slot = 0;
  int64_t bytes = 0;
};
// Reads one stream ack. `flags` goes to recv unchanged: MSG_DONTWAIT polls,
// 0 waits (release the Python thread state around such a call yourself).
// When no ack was read, `slot` and `bytes` come back unchanged.
AckRead _read_ack(int64_t fd, int32_t flags, int64_t slot, int64_t bytes);

// Places one stream frame (a bus frame addressed by a control URL) on the
// pool's stream channel `fd`. Called with the Python thread state held: 64
// sends at once; failing those it releases the thread state and waits up to
// 25,000 cycles of 200 us, each polling `ack_fd` once and trying 64 sends.
// 1 placed, 0 the slot closed meanwhile (its slot-closed ack arrived), -1
// gave up. Acks for this slot with a byte count read during the wait are
// added to `*credit` when it is given, so the caller's window stays right.
int64_t _place_stream_frame(int64_t fd, std::span<const uint8_t> frame, int64_t ack_fd, int64_t slot,
                            int64_t* credit = nullptr);

// A worker thread's hold registration: a bus frame on `fd` (the worker's own
// bus lane) whose channel is the control URL of `kind` ('h' SSE, 'H'
// WebSocket) for the slot and lane, whose id is the last event id and whose
// payload is the channel name. A full lane is waited for as
// send_datagram_waiting does; false when the frame could not be placed.
bool _send_hold_frame(int64_t fd, int64_t slot, int64_t last_id, std::string_view channel, char kind,
                      int64_t lane);

}  // namespace qv_wsgi::handler
