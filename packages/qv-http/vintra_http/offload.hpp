#pragma once
// The loop's side of the offload channels to worker threads: per-slot
// bookkeeping of requests handed to workers and of streamed responses.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vintra_http::offload {

// The channels and per-slot stores shared with worker threads.
class OffloadPool;

struct OffloadLoopState {
  OffloadLoopState(OffloadPool* pool, int64_t n_slots)
      : pool(pool),
        parked(static_cast<size_t>(n_slots), 0),
        is_head(static_cast<size_t>(n_slots), 0),
        is_http11(static_cast<size_t>(n_slots), 0),
        stream_chunked(static_cast<size_t>(n_slots), 0),
        stream_id(static_cast<size_t>(n_slots), 0),
        ack_on_send(static_cast<size_t>(n_slots), 0),
        pending_ack(static_cast<size_t>(n_slots), 0) {}

  OffloadPool* pool;                  // none: every request runs on the loop thread
  std::vector<uint8_t> parked;        // the slot's request is with a worker
  std::vector<uint8_t> is_head;       // method is exactly "HEAD"
  std::vector<uint8_t> is_http11;     // protocol is exactly "HTTP/1.1"
  std::vector<uint8_t> stream_chunked;
  std::vector<int64_t> stream_id;
  std::vector<int64_t> ack_on_send;
  std::vector<int64_t> pending_ack;
  int64_t in_flight = 0;  // parked slots
  int64_t queued = 0;     // slots waiting in lane batches
  int64_t held_count = 0;
  int64_t pending_ack_slots = 0;
  std::vector<std::vector<int64_t>> lane_batches;

  // Queues a slot (already stored and parked) for an executor lane; true
  // when that lane's batch holds 64 or more slots and must go out at once.
  bool queue_submit(int64_t slot, int64_t lane);
  // Sends one lane's batch as one datagram (64 attempts with a yield); the
  // slots that could not be sent, which the caller runs itself.
  std::vector<int64_t> flush_lane(int64_t lane);
  // Every lane's batch, lane by lane; all slots that were not sent.
  std::vector<int64_t> flush_submits();
};

}  // namespace vintra_http::offload
