#pragma once
// The loop's side of the offload channels to worker threads: per-slot
// bookkeeping of requests handed to workers and of streamed responses.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vintra_http/offload/waiting.hpp"

namespace vintra_http::offload {

// The channels and per-slot stores shared with worker threads.
class OffloadPool;

// Values of `parked`: the slot's request is with a worker (or queued for
// one), or it waits for its lane to take it.
inline constexpr uint8_t kWithWorker = 1;
inline constexpr uint8_t kWaiting = 2;
// Requests one blocking lane has with its threads or in its channel at a
// time: each thread takes one request, so more would only sit in the
// channel, out of reach when their clients leave. An executor lane holds
// its requests as cheap tasks and may take one per connection.
inline constexpr int64_t kBlockingLaneCap = 256;

struct OffloadLoopState {
  OffloadLoopState(OffloadPool* pool, int64_t n_slots)
      : pool(pool),
        parked(static_cast<size_t>(n_slots), 0),
        is_head(static_cast<size_t>(n_slots), 0),
        is_http11(static_cast<size_t>(n_slots), 0),
        stream_chunked(static_cast<size_t>(n_slots), 0),
        stream_close(static_cast<size_t>(n_slots), 0),
        stream_id(static_cast<size_t>(n_slots), 0),
        ack_on_send(static_cast<size_t>(n_slots), 0),
        pending_ack(static_cast<size_t>(n_slots), 0),
        worker_lane(static_cast<size_t>(n_slots), 0),
        waiting(n_slots),
        executor_cap(n_slots) {}

  OffloadPool* pool;                  // none: every request runs on the loop thread
  std::vector<uint8_t> parked;        // kWithWorker, kWaiting, or 0
  std::vector<uint8_t> is_head;       // method is exactly "HEAD"
  std::vector<uint8_t> is_http11;     // protocol is exactly "HTTP/1.1"
  std::vector<uint8_t> stream_chunked;
  std::vector<uint8_t> stream_close;  // the connection ends with the slot's stream
  std::vector<int64_t> stream_id;
  std::vector<int64_t> ack_on_send;
  std::vector<int64_t> pending_ack;
  int64_t in_flight = 0;  // slots with a worker
  int64_t queued = 0;     // slots waiting in lane batches
  int64_t held_count = 0;
  int64_t pending_ack_slots = 0;
  // Slots in the order their pending ack began; may hold slots whose ack
  // was since dropped (pending_ack 0), which the sender skips.
  std::vector<int64_t> pending_ack_order;
  // Ack channels that were full: acks for them wait, untried, until the
  // loop hears the channel has room again (one-shot write interest).
  std::vector<int64_t> full_ack_fds;
  std::vector<std::vector<int64_t>> lane_batches;
  std::vector<int64_t> worker_lane;     // the lane a slot with a worker is on
  std::vector<int64_t> lane_in_flight;  // slots with a worker, per lane
  // By lane: its submit channel refused a send. Nothing more is offered to
  // it until the channel reports room (one-shot write interest).
  std::vector<uint8_t> lane_full;
  WaitingList waiting;                  // slots whose lane cannot take them yet
  int64_t executor_cap;

  // The most slots the lane may have with its workers at once.
  int64_t lane_cap(int64_t lane) const;
  bool below_cap(int64_t lane) const;
  // The lane takes another slot now: below its cap, and nothing waits
  // before it.
  bool has_room(int64_t lane) const;
  bool is_full(int64_t lane) const;
  void set_full(int64_t lane, bool full);
  // The slot is with a worker of the lane (queued or sent).
  void to_worker(int64_t slot, int64_t lane);
  // The slot came back from its worker; the lane it was on.
  int64_t from_worker(int64_t slot);
  // The slot waits on its lane: at the tail, or at the head when it was
  // already due (a hand-over that failed).
  void to_waiting(int64_t slot, int64_t lane, bool at_head);

  // Whether something else waits to go on a channel first: nothing the
  // lane's batch holds may overtake it (see HTTPService::words_waiting).
  using ChannelHeld = std::function<bool(int64_t fd)>;

  // Queues a slot (already stored and parked) for an executor lane; true
  // when that lane's batch holds 64 or more slots and must go out at once.
  bool queue_submit(int64_t slot, int64_t lane);
  // Sends one lane's batch as one datagram, one try that does not wait;
  // the slots that could not be sent, which the caller has wait again. A
  // refused send, or a channel `held` says is held, marks the lane's
  // channel full.
  std::vector<int64_t> flush_lane(int64_t lane, const ChannelHeld& held = {});
  // Every lane's batch, lane by lane; all slots that were not sent.
  std::vector<int64_t> flush_submits(const ChannelHeld& held = {});
  // Empties every lane's batch without sending it; its slots are no longer
  // with a worker (nor waiting).
  void unqueue_all();
};

}  // namespace vintra_http::offload
