/*
 * Tracks, per slot and per lane, the requests the loop has handed to worker lanes, and batches
 * executor-lane submissions into one datagram per lane. to_worker and from_worker move a slot into
 * and out of the in-flight counts, to_waiting parks it in the WaitingList, and has_room decides
 * whether a new slot may go straight to its lane. queue_submit gathers slots per lane; flush_lane
 * and flush_submits try each batch once without waiting, hand back what did not go, and mark the
 * lane full. unqueue_all drops the batches unsent.
 */
#include "vintra_http/offload.hpp"

#include <sys/socket.h>

#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::offload {

int64_t OffloadLoopState::lane_cap(int64_t lane) const {
  // Executor lanes get executor_cap, which the constructor sets to the slot count. Blocking lanes,
  // and every lane while there is no pool, get kBlockingLaneCap (256).
  if (pool && pool->lane_is_executor(lane)) return executor_cap;
  return kBlockingLaneCap;
}

bool OffloadLoopState::below_cap(int64_t lane) const {
  // A negative lane counts as lane 0. A lane that has never had a slot has no entry yet, so it
  // counts as 0 busy.
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  const int64_t busy = l < lane_in_flight.size() ? lane_in_flight[l] : 0;
  return busy < lane_cap(lane);
}

// The lane must also have nothing waiting, so a new slot never overtakes slots already parked on
// it.
bool OffloadLoopState::has_room(int64_t lane) const { return below_cap(lane) && waiting.size(lane) == 0; }

bool OffloadLoopState::is_full(int64_t lane) const {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  return l < lane_full.size() && lane_full[l] != 0;
}

void OffloadLoopState::set_full(int64_t lane, bool full) {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  // lane_full grows on demand, and new entries start at 0 (not full).
  if (lane_full.size() <= l) lane_full.resize(l + 1, 0);
  lane_full[l] = full ? 1 : 0;
}

void OffloadLoopState::to_worker(int64_t slot, int64_t lane) {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  // The normalized lane is what gets stored, so from_worker decrements the same entry. For
  // example, lane -3 is counted and recorded as lane 0.
  if (lane_in_flight.size() <= l) lane_in_flight.resize(l + 1, 0);
  parked[static_cast<size_t>(slot)] = kWithWorker;
  worker_lane[static_cast<size_t>(slot)] = static_cast<int64_t>(l);
  lane_in_flight[l] += 1;
  in_flight += 1;
}

int64_t OffloadLoopState::from_worker(int64_t slot) {
  // Reads the lane that to_worker recorded and does not check parked first.
  const int64_t lane = worker_lane[static_cast<size_t>(slot)];
  parked[static_cast<size_t>(slot)] = 0;
  if (static_cast<size_t>(lane) < lane_in_flight.size()) lane_in_flight[static_cast<size_t>(lane)] -= 1;
  in_flight -= 1;
  return lane;
}

void OffloadLoopState::to_waiting(int64_t slot, int64_t lane, bool at_head) {
  parked[static_cast<size_t>(slot)] = kWaiting;
  if (at_head) {
    waiting.push_front(lane, slot);
  } else {
    waiting.push_back(lane, slot);
  }
}

// queued counts the slots across all lanes' batches. The 64th slot in one lane returns true.
bool OffloadLoopState::queue_submit(int64_t slot, int64_t lane) {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  while (lane_batches.size() <= l) lane_batches.emplace_back();
  lane_batches[l].push_back(slot);
  queued += 1;
  return lane_batches[l].size() >= kMaxBatchSlots;
}

std::vector<int64_t> OffloadLoopState::flush_lane(int64_t lane, const ChannelHeld& held) {
  const int64_t l = lane < 0 ? 0 : lane;
  // With nothing batched for the lane, the result is empty and the lane's full flag is left
  // unchanged.
  if (static_cast<size_t>(l) >= lane_batches.size() || lane_batches[static_cast<size_t>(l)].empty()) return {};
  // Out of the queue before the send: a failed batch goes back to the caller.
  std::vector<int64_t> slots;
  slots.swap(lane_batches[static_cast<size_t>(l)]);
  // queued drops even when the send then fails. The returned slots are the caller's to park again
  // and are no longer in any batch.
  queued -= static_cast<int64_t>(slots.size());
  // When there is no pool, or the lane has no descriptor, every slot comes back and the lane is
  // not marked full.
  const int64_t fd = pool ? pool->submit_write_fd(l) : -1;
  if (fd >= 0) {
    // The loop never waits on a worker's channel: a full one is a state.
    const std::vector<uint8_t> d = encode_job_batch(slots);
    // The held check comes first, so nothing overtakes data already waiting for that channel. A
    // success of any length returns empty.
    if (!(held && held(fd)) && ::send(static_cast<int>(fd), d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
      return {};
    // Any refused or held send marks the lane full, whatever the errno was.
    set_full(l, true);
  }
  return slots;
}

void OffloadLoopState::unqueue_all() {
  for (auto& batch : lane_batches) {
    for (int64_t slot : batch)
      if (parked[static_cast<size_t>(slot)] == kWithWorker) {
        (void)from_worker(slot);
        if (pool) pool->discard(slot);
      }
    batch.clear();
  }
  queued = 0;
}

std::vector<int64_t> OffloadLoopState::flush_submits(const ChannelHeld& held) {
  std::vector<int64_t> unsent;
  // Lanes are sent in index order, so the unsent slots come back lane by lane, each lane in its
  // batch order.
  if (queued == 0 || lane_batches.empty()) return unsent;
  for (size_t l = 0; l < lane_batches.size(); ++l) {
    std::vector<int64_t> back = flush_lane(static_cast<int64_t>(l), held);
    unsent.insert(unsent.end(), back.begin(), back.end());
  }
  return unsent;
}

}  // namespace vintra_http::offload
