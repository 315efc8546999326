/*
 * Encodes and decodes the channel datagrams byte by byte, low byte first, so the layout does not
 * depend on host byte order. decode_submit tells the kinds apart by length and first byte, and
 * decode_completion_datagram tells them apart by length alone. send_with_retries is the bounded
 * send used for completions, aborts and acks.
 */
#include "vintra_http/offload/datagrams.hpp"

#include <sched.h>
#include <sys/socket.h>

namespace vintra_http::offload {

namespace {

void put_i64(std::vector<uint8_t>& out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  // 1 becomes 01 followed by seven 00 bytes. -1 becomes eight FF bytes through the
  // two's-complement cast.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int64_t read_i64_le(const uint8_t* p) {
  uint64_t u = 0;
  // The inverse of put_i64. The caller must have 8 readable bytes at p.
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<int64_t>(u);
}

std::vector<uint8_t> encode_job(int64_t slot) {
  std::vector<uint8_t> out;
  out.reserve(kJobBytes);
  put_i64(out, slot);
  return out;
}

std::vector<uint8_t> encode_poison_pill() { return encode_job(-1); }

std::vector<uint8_t> encode_job_batch(const std::vector<int64_t>& slots) {
  // A single slot uses the 8-byte job form, so a batch only ever carries two or more slots. An
  // empty list gives only the tag byte.
  if (slots.size() == 1) return encode_job(slots[0]);
  std::vector<uint8_t> out;
  out.reserve(1 + 8 * slots.size());
  out.push_back(kTagJobBatch);
  for (int64_t s : slots) put_i64(out, s);
  return out;
}

std::vector<uint8_t> encode_completion(const std::vector<int64_t>& slots) {
  std::vector<uint8_t> out;
  out.reserve(8 * slots.size());
  for (int64_t s : slots) put_i64(out, s);
  return out;
}

std::vector<uint8_t> encode_abort(int64_t slot, int64_t stream_id) {
  std::vector<uint8_t> out;
  // 1 tag + 8 slot + 8 stream id = 17 bytes.
  out.reserve(kAbortBytes);
  out.push_back(kTagAbort);
  put_i64(out, slot);
  put_i64(out, stream_id);
  return out;
}

std::vector<uint8_t> encode_stream_ack(int64_t slot, int64_t bytes) {
  std::vector<uint8_t> out;
  out.reserve(kStreamAckBytes);
  // Only the low 32 bits are kept. A bytes value of -1 is sent as FFFFFFFF.
  put_u32(out, static_cast<uint32_t>(static_cast<uint64_t>(slot) & 0xFFFFFFFFu));
  put_u32(out, static_cast<uint32_t>(static_cast<uint64_t>(bytes) & 0xFFFFFFFFu));
  return out;
}

SubmitDatagram decode_submit(const uint8_t* data, size_t n) {
  SubmitDatagram d;
  // Length alone picks the job form: any 8-byte datagram is read as a job, and slot -1 as the
  // pill.
  if (n == kJobBytes) {
    const int64_t slot = read_i64_le(data);
    d.kind = slot == -1 ? SubmitKind::Pill : SubmitKind::Job;
    d.slots.push_back(slot);
    return d;
  }
  // For example, 17 bytes starting with 0x04 give (17 - 1) / 8 = 2 slots.
  if (n >= 9 && data[0] == kTagJobBatch && (n - 1) % 8 == 0) {
    d.kind = SubmitKind::Batch;
    for (size_t off = 1; off < n; off += 8) d.slots.push_back(read_i64_le(data + off));
    return d;
  }
  // Only the tag is decoded; the rest is left to the handler. Anything else stays Invalid.
  if (n >= 1 && data[0] >= kTagDisconnect && data[0] <= kTagBusFrame) {
    d.kind = SubmitKind::Tagged;
    d.tag = data[0];
  }
  return d;
}

bool decode_completion_datagram(const uint8_t* data, size_t n, std::vector<int64_t>& slots,
                                std::vector<int64_t>& aborts) {
  // The 17-byte abort is tested first; 17 is no multiple of 8, so it cannot pass as a completion.
  // The slot is pushed first, then the stream id.
  if (n == kAbortBytes) {
    if (data[0] != kTagAbort) return false;
    aborts.push_back(read_i64_le(data + 1));
    aborts.push_back(read_i64_le(data + 9));
    return true;
  }
  // An empty datagram is rejected rather than read as zero slots.
  if (n == 0 || n % 8 != 0) return false;
  for (size_t off = 0; off < n; off += 8) slots.push_back(read_i64_le(data + off));
  return true;
}

bool decode_stream_ack(const uint8_t* data, size_t n, StreamAck& out) {
  if (n != kStreamAckBytes) return false;
  uint32_t s = 0, b = 0;
  for (int i = 0; i < 4; ++i) {
    s |= static_cast<uint32_t>(data[i]) << (8 * i);
    b |= static_cast<uint32_t>(data[4 + i]) << (8 * i);
  }
  // The int32 casts undo the truncation, so FFFFFFFF reads back as -1.
  out.slot = static_cast<int32_t>(s);
  out.bytes = static_cast<int32_t>(b);
  return true;
}

bool send_with_retries(int64_t fd, const std::vector<uint8_t>& datagram) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    // Without MSG_DONTWAIT, the send waits on a blocking descriptor; on a non-blocking one it
    // fails at once and uses up an attempt. A negative fd spends all 64 attempts yielding and then
    // returns false.
    if (fd >= 0 && ::send(static_cast<int>(fd), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0)
      return true;
    ::sched_yield();
  }
  return false;
}

}  // namespace vintra_http::offload
