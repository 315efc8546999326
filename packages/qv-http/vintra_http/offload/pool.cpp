/*
 * Creates and owns the socketpair channels between a loop and its workers, along with the per-slot
 * request and response stores. The constructor builds the base submit and completion channels;
 * add_lane and the enable_* calls add lane submit, stream and ack channels before any worker
 * starts. submit routes a slot to a lane by path prefix and records it in slot_lane, which
 * ack_fd_of and slot_channel_stream later read. Workers store a response, then name the slot on
 * the completion channel. drain_completions collects those slots and moves abort records into
 * pending_aborts. stop places poison pills within about one second.
 */
#include "vintra_http/offload/pool.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "vintra_http/c/socketpair.hpp"
#include "vintra_http/offload/channel_send.hpp"
#include "vintra_http/utils/error.hpp"
#include "vintra_http/offload/match.hpp"

namespace vintra_http::offload {

namespace {

struct Ends {
  int64_t first;
  int64_t second;
};

void set_buffers(int fd) {
  // Errors are ignored, so a refused size leaves the channel on the default buffers.
  const int size = kChannelBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void nonblocking(int64_t fd) {
  // The other flags are kept. If F_GETFL fails, the descriptor is left as it was.
  const int flags = ::fcntl(static_cast<int>(fd), F_GETFL, 0);
  if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK);
}

// One datagram pair with 262144-byte buffers on both ends.
Ends make_channel() {
  auto pair = c::socketpair::socketpair_dgram();
  // A failed socketpair throws its error out of the constructor or set-up call.
  if (!pair.ok()) throw pair.error();
  auto [a, b] = pair.value();
  set_buffers(a);
  set_buffers(b);
  return {a, b};
}

void close_fd(int64_t& fd) {
  // Resetting to -1 makes a second close a no-op; the destructor relies on this for ends already
  // closed by close_base_submit.
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

}  // namespace

OffloadPool::OffloadPool(int64_t slots) {
  // Below 1 slot, n_slots becomes 0 but each table still gets one entry. For example, -5 gives
  // tables of size 1 and no channels.
  n_slots = slots < 1 ? 0 : slots;
  const auto table = static_cast<size_t>(n_slots < 1 ? 1 : n_slots);
  requests.resize(table);
  responses.resize(table);
  raised_flags.assign(table, 0);
  slot_lane.assign(table, kNoLane);
  slot_ack_fd.assign(table, -1);
  if (n_slots < 1) return;
  // First end of a submit pair is the worker's; of a completion pair the loop's.
  Ends submit = make_channel();
  submit_read = submit.first;
  submit_write = submit.second;
  // Only the loop's write end is non-blocking, so the loop never waits on submit while workers
  // block on reads.
  nonblocking(submit_write);
  Ends completion = make_channel();
  completion_read = completion.first;
  completion_write = completion.second;
  // The loop's read end is non-blocking, so drain_completions stops once the channel is empty. The
  // worker's write end blocks until there is room.
  nonblocking(completion_read);
}

OffloadPool::~OffloadPool() {
  // close_fd skips -1, so descriptors that were never created are harmless here.
  for (int64_t* fd : {&submit_read, &submit_write, &completion_read, &completion_write, &stream_read,
                      &stream_write, &ack_read, &ack_write})
    close_fd(*fd);
  for (auto* list : {&lane_submit_read, &lane_submit_write, &lane_ack_read, &lane_ack_write})
    for (int64_t& fd : *list) close_fd(fd);
}

void OffloadPool::add_lane(std::string prefix) {
  // The first lane uses the base submit channel, so lane n lives at lane_submit_*[n - 1]. For
  // example, the third add_lane creates lane 2 at index 1.
  if (!lane_prefixes.empty()) {
    Ends ch = make_channel();
    nonblocking(ch.second);
    lane_submit_read.push_back(ch.first);
    lane_submit_write.push_back(ch.second);
  }
  lane_prefixes.push_back(std::move(prefix));
  // -1 means the lane uses the base ack channel until enable_stream_ack gives it its own.
  lane_ack_read.push_back(-1);
  lane_ack_write.push_back(-1);
}

void OffloadPool::enable_stream_channel() {
  Ends ch = make_channel();
  nonblocking(ch.first);
  nonblocking(ch.second);
  stream_read = ch.first;
  stream_write = ch.second;
}

void OffloadPool::enable_base_stream_ack() {
  Ends ch = make_channel();
  nonblocking(ch.first);
  nonblocking(ch.second);
  ack_read = ch.first;
  ack_write = ch.second;
}

void OffloadPool::enable_stream_ack(int64_t lane) {
  if (lane < 0 || lane >= lane_count()) throw utils::Error("enable_stream_ack: no lane " + std::to_string(lane));
  Ends ch = make_channel();
  nonblocking(ch.first);
  nonblocking(ch.second);
  const auto l = static_cast<size_t>(lane);
  // An earlier pair for the lane is closed and replaced.
  close_fd(lane_ack_read[l]);
  close_fd(lane_ack_write[l]);
  lane_ack_read[l] = ch.first;
  lane_ack_write[l] = ch.second;
}

// A lane the pool does not have has no descriptor (-1) rather than a read
// past the end of the list.
int64_t OffloadPool::submit_read_fd(int64_t lane) const {
  if (lane <= 0) return submit_read;
  return static_cast<size_t>(lane - 1) < lane_submit_read.size() ? lane_submit_read[static_cast<size_t>(lane - 1)] : -1;
}

int64_t OffloadPool::submit_write_fd(int64_t lane) const {
  if (lane <= 0) return submit_write;
  return static_cast<size_t>(lane - 1) < lane_submit_write.size() ? lane_submit_write[static_cast<size_t>(lane - 1)]
                                                                   : -1;
}

int64_t OffloadPool::ack_read_fd(int64_t lane) const {
  // Falls back to the base ack_read, which stays -1 unless enable_base_stream_ack ran.
  if (lane >= 0 && lane < lane_count() && lane_ack_read[static_cast<size_t>(lane)] >= 0)
    return lane_ack_read[static_cast<size_t>(lane)];
  return ack_read;
}

bool OffloadPool::lane_down(int64_t lane) const {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  return l < lanes_down.size() && lanes_down[l] != 0;
}

void OffloadPool::set_lane_down(int64_t lane) {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  if (lanes_down.size() <= l) lanes_down.resize(l + 1, 0);
  lanes_down[l] = 1;
}

bool OffloadPool::lane_is_executor(int64_t lane) const {
  // Without a base ack channel, no lane is an executor. With no prefixes at all, lane queries are
  // answered as executor.
  if (ack_write < 0) return false;
  if (lane_prefixes.empty()) return true;
  if (lane < 0 || lane >= lane_count()) return false;
  return lane_ack_write[static_cast<size_t>(lane)] >= 0;
}

bool OffloadPool::slot_channel_stream(int64_t slot) const {
  if (stream_write < 0) return false;
  // A negative slot gets lane 0's answer. A per-slot ack descriptor decides before the slot's lane
  // does.
  if (slot < 0) return lane_is_executor(0);
  const auto s = static_cast<size_t>(slot);
  if (s < slot_ack_fd.size() && slot_ack_fd[s] >= 0) return true;
  // A request the loop answers itself never streams through the channel,
  // whichever lane served the slot before.
  if (s < slot_lane.size()) return slot_lane[s] != kNoLane && lane_is_executor(slot_lane[s]);
  return lane_is_executor(0);
}

void OffloadPool::clear_slot_lane(int64_t slot) {
  if (slot >= 0 && static_cast<size_t>(slot) < slot_lane.size()) slot_lane[static_cast<size_t>(slot)] = kNoLane;
}

bool OffloadPool::submit(int64_t slot, std::string_view path) {
  const std::vector<uint8_t> job = encode_job(slot);
  int64_t lane = 0;
  // With fewer than two prefixes, every request goes to lane 0, as does an unmatched path.
  if (lane_prefixes.size() >= 2) {
    lane = match_path_prefix(lane_prefixes, path);
    if (lane < 0) lane = 0;
  }
  // The lane is recorded before the send and stays recorded even if the send fails.
  if (slot >= 0 && static_cast<size_t>(slot) < slot_lane.size()) slot_lane[static_cast<size_t>(slot)] = lane;
  const int64_t fd = submit_write_fd(lane);
  if (fd < 0) return false;
  // submit_write is non-blocking, so a full channel returns false at once, with no retry.
  return ::send(static_cast<int>(fd), job.data(), job.size(), MSG_NOSIGNAL) >= 0;
}

int64_t OffloadPool::ack_fd_of(int64_t slot) const {
  int64_t lane = 0;
  if (slot >= 0 && static_cast<size_t>(slot) < slot_lane.size()) lane = slot_lane[static_cast<size_t>(slot)];
  // Precedence is the slot's own ack fd, then its lane's ack write end, then the base ack_write.
  // kNoLane fails lane >= 0 and so uses the base.
  int64_t fd = ack_write;
  if (slot >= 0 && static_cast<size_t>(slot) < slot_ack_fd.size() && slot_ack_fd[static_cast<size_t>(slot)] >= 0) {
    fd = slot_ack_fd[static_cast<size_t>(slot)];
  } else if (lane >= 0 && lane < lane_count() && lane_ack_write[static_cast<size_t>(lane)] >= 0) {
    fd = lane_ack_write[static_cast<size_t>(lane)];
  }
  return fd;
}

bool OffloadPool::ack_stream(int64_t slot, int64_t bytes) {
  // Can take up to 64 attempts with yields.
  return send_with_retries(ack_fd_of(slot), encode_stream_ack(slot, bytes));
}

void OffloadPool::ack_streams(std::vector<std::pair<int64_t, int64_t>>& acks, std::vector<int64_t>& full) {
  constexpr size_t kRoom = 64;
  std::vector<std::pair<int64_t, int64_t>> refused;
  size_t i = 0;
  while (i < acks.size()) {
    const int64_t fd = ack_fd_of(acks[i].first);
    uint8_t data[kRoom][kStreamAckBytes];
    iovec iov[kRoom];
    mmsghdr msgs[kRoom];
    size_t n = 0;
    // Consecutive acks for the same fd, at most 64 at a time, form one group. For example, acks
    // for fds 7, 7 and 9 make two groups.
    while (i + n < acks.size() && n < kRoom && ack_fd_of(acks[i + n].first) == fd) {
      const std::vector<uint8_t> one = encode_stream_ack(acks[i + n].first, acks[i + n].second);
      // Copies the encoded bytes into the local arrays so the iovecs stay valid during sendmmsg.
      std::memcpy(data[n], one.data(), kStreamAckBytes);
      iov[n] = {data[n], kStreamAckBytes};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    size_t done = 0;
    bool is_full = false;
    // sendmmsg may send only part of a group, and the loop resumes at the first unsent ack. For fd
    // < 0 nothing is tried and the group is dropped.
    while (fd >= 0 && done < n) {
      const int sent = ::sendmmsg(static_cast<int>(fd), msgs + done, static_cast<unsigned>(n - done),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // Only would-block errors keep the rest of a group; other errors, or 0 sent, drop it.
      is_full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS);
      break;
    }
    if (is_full) {
      for (size_t k = done; k < n; ++k) refused.push_back(acks[i + k]);
      // Each full descriptor is added only once.
      if (std::find(full.begin(), full.end(), fd) == full.end()) full.push_back(fd);
    }
    i += n;
  }
  // acks now holds only the refused acks, in their original order.
  acks.swap(refused);
}

void OffloadPool::abort_on_loop(int64_t slot, int64_t stream_id) {
  // The same flat (slot, stream id) layout that drain_completions appends.
  pending_aborts.push_back(slot);
  pending_aborts.push_back(stream_id);
}

void OffloadPool::discard(int64_t slot) {
  // No bounds check: slot must be below the table size.
  const auto s = static_cast<size_t>(slot);
  requests[s].reset();
  responses[s].reset();
  raised_flags[s] = 0;
}

std::vector<int64_t> OffloadPool::drain_completions() {
  std::vector<int64_t> slots;
  if (completion_read < 0) return slots;
  // 2048 bytes holds 2048 / 8 = 256 slots.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCompletionBufferBytes]());
  for (;;) {
    // MSG_TRUNC reports a datagram's real length: one longer than the buffer
    // would otherwise be read cut short as if it were 256 slots.
    const ssize_t n = ::recv(static_cast<int>(completion_read), buf.get(), kCompletionBufferBytes, MSG_TRUNC);
    // Stops when the non-blocking read finds nothing, on any error, or on an empty datagram.
    if (n <= 0) break;
    // An oversize datagram is dropped whole rather than decoded in part.
    if (static_cast<size_t>(n) > kCompletionBufferBytes) continue;
    (void)decode_completion_datagram(buf.get(), static_cast<size_t>(n), slots, pending_aborts);
  }
  return slots;
}

void OffloadPool::put_response(int64_t slot, HTTPResponse response, bool was_raised) {
  const auto s = static_cast<size_t>(slot);
  responses[s].reset();
  responses[s].emplace(std::move(response));
  raised_flags[s] = was_raised ? 1 : 0;
}

// The send result is ignored.
void OffloadPool::complete(int64_t slot) { (void)send_with_retries(completion_write, encode_completion({slot})); }

bool OffloadPool::complete_many(const std::vector<int64_t>& slots) {
  // An empty list sends nothing and reports success.
  if (slots.empty()) return true;
  return send_with_retries(completion_write, encode_completion(slots));
}

bool OffloadPool::abort_stream(int64_t slot, int64_t stream_id) {
  // drain_completions puts this record into pending_aborts.
  return send_with_retries(completion_write, encode_abort(slot, stream_id));
}

int64_t OffloadPool::stop(int64_t count, int64_t lane) {
  const int64_t fd = submit_write_fd(lane);
  // A lane with no submit descriptor, or a count below 1, places no pills.
  if (fd < 0 || count < 1) return 0;
  // The workers drain the channel while we wait, so a full channel makes
  // room; a dead descriptor or a long-stuck lane must not hold the stop up.
  std::vector<Handover> pills(1);
  pills[0].fd = fd;
  pills[0].datagrams.assign(static_cast<size_t>(count), encode_poison_pill());
  (void)hand_over(pills, monotonic_now_ns() + 1'000'000'000);
  return static_cast<int64_t>(pills[0].sent);
}

// Leaves -1 behind, so afterwards submit on lane 0 returns false and stop on lane 0 returns 0.
void OffloadPool::close_base_submit() { close_fd(submit_write); }

}  // namespace vintra_http::offload
