#pragma once
// The one object a loop shares with its worker threads: the datagram
// channels between them and the per-slot request and response stores.
// Nothing here is locked: each slot's store entries have one owner at a
// time, and the datagram that names the slot hands ownership over (the
// writer fills the store first and sends second).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"
#include "vintra_http/offload/datagrams.hpp"

namespace vintra_http::offload {

using http::request::HTTPRequest;
using http::response::HTTPResponse;

class OffloadPool {
 public:
  static constexpr int64_t kNoLane = -1;

  // Below 1 slot the pool is disabled: no channel, every descriptor -1.
  // Otherwise makes the base submit and the completion channel. Throws
  // utils::Error when a socketpair fails.
  explicit OffloadPool(int64_t n_slots);
  OffloadPool(const OffloadPool&) = delete;
  OffloadPool& operator=(const OffloadPool&) = delete;
  ~OffloadPool();

  // Set-up, before any worker starts. Each may throw like the constructor.
  void add_lane(std::string prefix);
  void enable_stream_channel();
  void enable_base_stream_ack();
  void enable_stream_ack(int64_t lane);

  int64_t submit_read_fd(int64_t lane) const;
  int64_t submit_write_fd(int64_t lane) const;
  int64_t ack_read_fd(int64_t lane) const;
  bool lane_is_executor(int64_t lane) const;
  bool slot_channel_stream(int64_t slot) const;
  // The slot's request is the loop's own again (a new request, or the
  // connection closed): no lane of an earlier request streams it.
  void clear_slot_lane(int64_t slot);
  int64_t lane_count() const { return static_cast<int64_t>(lane_prefixes.size()); }
  // A lane none of whose threads could build its handler: the loop answers
  // its requests itself, with a 503. Set before the loop runs.
  bool lane_down(int64_t lane) const;
  void set_lane_down(int64_t lane);

  // Loop side.
  bool submit(int64_t slot, std::string_view path);  // one attempt, no yield
  bool ack_stream(int64_t slot, int64_t bytes);
  // Several (slot, bytes) acks, consecutive ones to the same channel in one
  // call, each tried once and never waited for: the loop must not wait on
  // a worker. Acks a full channel refused stay in `acks`, in order, and
  // that channel's descriptor is added to `full`; acks without a channel,
  // or whose channel failed otherwise, are dropped.
  void ack_streams(std::vector<std::pair<int64_t, int64_t>>& acks, std::vector<int64_t>& full);
  int64_t ack_fd_of(int64_t slot) const;
  bool raised(int64_t slot) const { return raised_flags[static_cast<size_t>(slot)] != 0; }
  void discard(int64_t slot);
  // Slots of every completion readable now, in arrival order; abort records
  // go to pending_aborts.
  std::vector<int64_t> drain_completions();

  // An abort the loop thread itself decides on: recorded for the loop's
  // own pass, never sent on the completion channel, which only the loop
  // drains (a full channel would have the loop wait on itself).
  void abort_on_loop(int64_t slot, int64_t stream_id);

  // Worker side.
  void put_response(int64_t slot, HTTPResponse response, bool raised);
  void complete(int64_t slot);
  bool complete_many(const std::vector<int64_t>& slots);
  bool abort_stream(int64_t slot, int64_t stream_id);
  // `count` poison pills on the lane's submit channel (the base channel for
  // a lane below 1), each sent as the channel makes room, for at most about
  // one second over the whole call. Returns the pills placed. The
  // topologies' stops hand theirs over with what else is owed, for as long
  // as the lane's threads run (see hand_over). Closes nothing: see close_base_submit.
  int64_t stop(int64_t count, int64_t lane);
  // Closes the base submit channel's write end; call it only once no
  // thread may still send on it.
  void close_base_submit();

  std::vector<std::string> lane_prefixes;
  std::vector<int64_t> lane_submit_read;
  std::vector<int64_t> lane_submit_write;
  int64_t submit_read = -1;
  int64_t submit_write = -1;
  int64_t completion_read = -1;
  int64_t completion_write = -1;
  std::vector<std::optional<HTTPRequest>> requests;
  std::vector<std::optional<HTTPResponse>> responses;
  std::vector<uint8_t> raised_flags;
  int64_t stream_read = -1;
  int64_t stream_write = -1;
  int64_t ack_read = -1;
  int64_t ack_write = -1;
  int64_t hold_fd = -1;
  // The lane the slot's current request was handed to; kNoLane while the
  // loop answers it itself. Loop thread only.
  std::vector<int64_t> slot_lane;
  std::vector<int64_t> lane_ack_read;
  std::vector<int64_t> lane_ack_write;
  std::vector<int64_t> slot_ack_fd;
  std::vector<int64_t> pending_aborts;  // (slot, stream id) pairs, flat
  std::vector<uint8_t> lanes_down;  // by lane; a lane below 0 is entry 0
  bool streaming = false;
  int64_t n_slots = 0;
  // Set by the loop's owner once the loop has ended: nobody reads the
  // stream and completion channels any more, so a worker waiting for room
  // there waits for nothing.
  std::atomic<bool> loop_ended{false};
  // The monotonic time (ns) at which the owner's stop gives up waiting for
  // the executor threads; 0 until that stop begins. A lane cancels what it
  // still runs shortly before, so it ends inside the wait.
  std::atomic<int64_t> stop_deadline_ns{0};
  // Set by the loop as its stop's drain begins, before it closes any held
  // connection: a lane that hears of a client gone from then on knows the
  // stop closed it, long before its own stop job comes.
  std::atomic<bool> drain_begun{false};
};

}  // namespace vintra_http::offload
