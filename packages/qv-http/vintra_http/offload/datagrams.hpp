#pragma once
// The fixed-layout datagrams between a loop and its worker threads. All
// integers little-endian, two's complement; nothing beyond the fields.
//   job            8 bytes   [slot i64]                (slot -1: poison pill)
//   job batch      1 + 8k    [0x04][slot i64]*k        (loop to executor lanes)
//   completion     8k        [slot i64]*k              (worker to loop)
//   abort record   17 bytes  [0x05][slot i64][stream id i64]
//   stream ack     8 bytes   [slot low 32][bytes low 32]
// Submit-channel tags 0x01..0x03 belong to the request handler.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vintra_http::offload {

inline constexpr uint8_t kTagDisconnect = 0x01;
inline constexpr uint8_t kTagWsMessage = 0x02;
inline constexpr uint8_t kTagBusFrame = 0x03;
inline constexpr uint8_t kTagJobBatch = 0x04;
inline constexpr uint8_t kTagAbort = 0x05;

inline constexpr size_t kJobBytes = 8;
inline constexpr size_t kAbortBytes = 17;
inline constexpr size_t kStreamAckBytes = 8;
inline constexpr size_t kMaxBatchSlots = 64;
// The loop's completion receive buffer: at most 256 slots per datagram.
inline constexpr size_t kCompletionBufferBytes = 2048;
// Every end of every channel gets this send and receive buffer.
inline constexpr int kChannelBufferBytes = 262144;
// Bounded retries of a send: this many attempts, each failure followed by a yield.
inline constexpr int kSendAttempts = 64;

std::vector<uint8_t> encode_job(int64_t slot);
std::vector<uint8_t> encode_poison_pill();
// One slot gives the 8-byte job datagram; more give a job batch.
std::vector<uint8_t> encode_job_batch(const std::vector<int64_t>& slots);
std::vector<uint8_t> encode_completion(const std::vector<int64_t>& slots);
std::vector<uint8_t> encode_abort(int64_t slot, int64_t stream_id);
std::vector<uint8_t> encode_stream_ack(int64_t slot, int64_t bytes);

int64_t read_i64_le(const uint8_t* p);

// What a submit-channel reader makes of one datagram.
enum class SubmitKind { Job, Pill, Batch, Tagged, Invalid };
struct SubmitDatagram {
  SubmitKind kind = SubmitKind::Invalid;
  std::vector<int64_t> slots;  // Job: one slot; Batch: k slots
  uint8_t tag = 0;             // Tagged: the first byte (1..3)
};
SubmitDatagram decode_submit(const uint8_t* data, size_t n);

// One datagram read off the completion channel: slots of a completion are
// appended to `slots`, an abort record to `aborts` as (slot, stream id).
// False when the datagram is skipped (malformed).
bool decode_completion_datagram(const uint8_t* data, size_t n, std::vector<int64_t>& slots,
                                std::vector<int64_t>& aborts);

struct StreamAck {
  int32_t slot;
  int32_t bytes;  // -1: the slot closed (sent by the request handler only)
};
// False unless exactly 8 bytes.
bool decode_stream_ack(const uint8_t* data, size_t n, StreamAck& out);

// send() up to 64 times, sched_yield() after every failed attempt; true on
// the first success. Any error is a failed attempt.
bool send_with_retries(int64_t fd, const std::vector<uint8_t>& datagram);

}  // namespace vintra_http::offload
