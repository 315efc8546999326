#include "vintra_http/broadcast.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/c/socket.hpp"
#include "vintra_http/c/socketpair.hpp"
#include "vintra_http/utils/error.hpp"

namespace vintra_http::broadcast {

std::vector<uint8_t> encode_bus_frame(std::string_view channel, int64_t event_id,
                                      std::string_view payload) {
  std::vector<uint8_t> out;
  out.reserve(kBusFrameHeadBytes + channel.size() + payload.size());
  const uint64_t id = static_cast<uint64_t>(event_id);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
  const uint16_t len = static_cast<uint16_t>(channel.size());
  out.push_back(static_cast<uint8_t>(len & 0xFF));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.insert(out.end(), channel.begin(), channel.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool decode_bus_frame(const uint8_t* data, size_t n, BusFrame& out) {
  if (n < kBusFrameHeadBytes) return false;
  const size_t len = static_cast<size_t>(data[8]) | (static_cast<size_t>(data[9]) << 8);
  if (kBusFrameHeadBytes + len > n) return false;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= static_cast<uint64_t>(data[i]) << (8 * i);
  out.event_id = static_cast<int64_t>(id);
  const char* chan = reinterpret_cast<const char*>(data + kBusFrameHeadBytes);
  out.channel.assign(chan, len);
  out.payload.assign(data + kBusFrameHeadBytes + len, data + n);
  return true;
}

std::vector<BusFrame> drain_bus_channel(int fd) {
  std::vector<BusFrame> frames;
  // One buffer per thread, never cleared: a drain runs once per frame
  // burst, and zeroing 68 KiB each time cost more than the frames.
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kBusDrainBufferBytes]);
  for (;;) {
    ssize_t n = ::recv(fd, buf.get(), kBusDrainBufferBytes, MSG_DONTWAIT);
    if (n <= 0) break;  // empty channel, any error, or an empty datagram
    BusFrame frame;
    if (decode_bus_frame(buf.get(), static_cast<size_t>(n), frame)) {
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

namespace {

// Filled at start-up only; read by loops afterwards.
std::vector<std::pair<int, LaneDrops>>& watched_lanes() {
  static std::vector<std::pair<int, LaneDrops>> lanes;
  return lanes;
}

}  // namespace

void watch_lane_drops(int read_fd, int64_t lane, int64_t* record) {
  auto& lanes = watched_lanes();
  std::erase_if(lanes, [&](const auto& entry) { return entry.first == read_fd; });
  if (record != nullptr) lanes.emplace_back(read_fd, LaneDrops{lane, record, record + 1});
}

LaneDrops lane_drops_of(int read_fd) {
  if (read_fd < 0) return {};
  for (const auto& [fd, drops] : watched_lanes())
    if (fd == read_fd) return drops;
  return {};
}

int64_t load_drops(const LaneDrops& drops) {
  return drops.count == nullptr ? 0 : __atomic_load_n(drops.count, __ATOMIC_ACQUIRE);
}

void claim_lane(const LaneDrops& drops) {
  if (drops.reader != nullptr) __atomic_store_n(drops.reader, static_cast<int64_t>(::gettid()), __ATOMIC_RELEASE);
}

int64_t leave_lane(const LaneDrops& drops, int read_fd) {
  if (drops.count == nullptr || read_fd < 0) return 0;
  // Publishers of this process wait only for a lane whose reader lives: a
  // publisher left running after the loop is given up on within the hold
  // time instead of waiting on a thread that reads no more.
  int64_t self = static_cast<int64_t>(::gettid());
  if (drops.reader != nullptr)
    (void)__atomic_compare_exchange_n(drops.reader, &self, int64_t{0}, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  // Only counted: a datagram read into a smaller buffer leaves whole.
  uint8_t head[kBusFrameHeadBytes];
  int64_t frames = 0;
  for (;;) {
    const ssize_t n = ::recv(read_fd, head, sizeof head, MSG_DONTWAIT);
    if (n > 0) {
      frames += 1;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (frames > 0) __atomic_add_fetch(drops.count, frames, __ATOMIC_ACQ_REL);
  return frames;
}

namespace {

void close_all(BroadcastBus& bus) {
  for (int fd : bus.read_ends) ::close(fd);
  for (int fd : bus.write_ends) ::close(fd);
  bus.read_ends.clear();
  bus.write_ends.clear();
}

// Readies one fresh pair; the text of the first failure, or empty.
std::string ready_lane(int rd, int wr) {
  for (int fd : {rd, wr}) {
    auto nb = c::kqueue::set_nonblocking(fd);
    if (!nb) return nb.error().message();
  }
  auto snd = c::socket::setsockopt(wr, SOL_SOCKET, SO_SNDBUF, kLaneBufferBytes);
  if (!snd) return utils::text_of(snd.error());
  auto rcv = c::socket::setsockopt(rd, SOL_SOCKET, SO_RCVBUF, kLaneBufferBytes);
  if (!rcv) return utils::text_of(rcv.error());
  return {};
}

}  // namespace

BroadcastBus BroadcastBus::create(int64_t lanes) {
  if (lanes < 1) lanes = 1;
  BroadcastBus bus;
  for (int64_t i = 0; i < lanes; ++i) {
    auto pair = c::socketpair::socketpair_dgram();
    if (!pair) {
      close_all(bus);
      throw utils::Error(pair.error().message());
    }
    auto [rd, wr] = pair.value();
    bus.read_ends.push_back(rd);
    bus.write_ends.push_back(wr);
    std::string failure = ready_lane(rd, wr);
    if (!failure.empty()) {
      close_all(bus);
      throw utils::Error(std::move(failure));
    }
  }
  return bus;
}

std::string BroadcastBus::write_fds_text() const {
  std::string out;
  for (size_t i = 0; i < write_ends.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(write_ends[i]);
  }
  return out;
}

}  // namespace vintra_http::broadcast
