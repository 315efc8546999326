#include "vintra_http/offload.hpp"

#include "vintra_http/offload/datagrams.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::offload {

bool OffloadLoopState::queue_submit(int64_t slot, int64_t lane) {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  while (lane_batches.size() <= l) lane_batches.emplace_back();
  lane_batches[l].push_back(slot);
  queued += 1;
  return lane_batches[l].size() >= kMaxBatchSlots;
}

std::vector<int64_t> OffloadLoopState::flush_lane(int64_t lane) {
  const int64_t l = lane < 0 ? 0 : lane;
  if (static_cast<size_t>(l) >= lane_batches.size() || lane_batches[static_cast<size_t>(l)].empty()) return {};
  // Out of the queue before the send: a failed batch goes back to the caller.
  std::vector<int64_t> slots;
  slots.swap(lane_batches[static_cast<size_t>(l)]);
  queued -= static_cast<int64_t>(slots.size());
  const int64_t fd = pool ? pool->submit_write_fd(l) : -1;
  if (send_with_retries(fd, encode_job_batch(slots))) return {};
  return slots;
}

std::vector<int64_t> OffloadLoopState::flush_submits() {
  std::vector<int64_t> unsent;
  if (queued == 0 || lane_batches.empty()) return unsent;
  for (size_t l = 0; l < lane_batches.size(); ++l) {
    std::vector<int64_t> back = flush_lane(static_cast<int64_t>(l));
    unsent.insert(unsent.end(), back.begin(), back.end());
  }
  return unsent;
}

}  // namespace vintra_http::offload
