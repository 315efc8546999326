// Bus frames and worker-channel datagrams from untrusted bytes: every
// decoder must stay inside the bytes it was given, and whatever it accepts
// must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vintra_http/broadcast.hpp"
#include "vintra_http/offload/datagrams.hpp"

using namespace vintra_http;

namespace {

void check(bool ok) {
  // Aborts so that libFuzzer reports the input as a crash.
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copied so that each re-encoding can be compared against the exact input bytes.
  const std::vector<uint8_t> input(data, data + size);

  broadcast::BusFrame frame;
  if (broadcast::decode_bus_frame(data, size, frame)) {
    const std::string_view payload(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
    check(broadcast::encode_bus_frame(frame.channel, frame.event_id, payload) == input);
  } else {
    // A rejected frame must be too short for its head, or must declare more payload than it has.
    // The length sits little-endian in bytes 8 and 9: 0x10 and 0x01 give 272, so the frame fails
    // whenever head plus 272 exceeds size. The size test comes first, which keeps data[8] in
    // bounds.
    check(size < broadcast::kBusFrameHeadBytes ||
          broadcast::kBusFrameHeadBytes + (data[8] | (size_t{data[9]} << 8)) > size);
  }

  offload::SubmitDatagram sub = offload::decode_submit(data, size);
  if (sub.kind == offload::SubmitKind::Job || sub.kind == offload::SubmitKind::Pill)
    check(offload::encode_job(sub.slots.at(0)) == input);
  if (sub.kind == offload::SubmitKind::Batch) {
    // A batch is one kind byte plus 8 bytes per slot: three slots make 25 bytes. Only batches of
    // two or more are re-encoded.
    check(size == 1 + 8 * sub.slots.size());
    if (sub.slots.size() >= 2) check(offload::encode_job_batch(sub.slots) == input);
  }

  std::vector<int64_t> slots, aborts;
  if (offload::decode_completion_datagram(data, size, slots, aborts)) {
    if (!aborts.empty()) {
      // An abort carries exactly two values and never any slots.
      check(aborts.size() == 2 && slots.empty());
      check(offload::encode_abort(aborts[0], aborts[1]) == input);
    } else {
      check(offload::encode_completion(slots) == input);
    }
  } else {
    // A failed decode must leave both output vectors empty.
    check(slots.empty() && aborts.empty());
  }

  offload::StreamAck ack{};
  if (offload::decode_stream_ack(data, size, ack)) check(offload::encode_stream_ack(ack.slot, ack.bytes) == input);
  return 0;
}
