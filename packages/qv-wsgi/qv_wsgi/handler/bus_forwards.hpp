#pragma once
// Bus publications on their way from a loop to its executor lanes.
//
// A lane's submit channel holds a few hundred datagrams, and the lane's
// asyncio loop reads it only between its tasks: a burst, or a task that
// publishes many frames without yielding, finds it full. What a channel
// cannot take yet waits here, in publication order, and goes out as the
// channel reports room; the loop thread never blocks or yields for it. Past
// kChannelCap bytes waiting for one channel, publications for it are
// dropped: counted, and told in one line until the channel has caught up.
// A channel whose reader is gone takes nothing more: counted too. What
// still waits when the forwards end (the loop is over) is told in a line.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qv_wsgi::handler {

class BusForwards {
 public:
  BusForwards() = default;
  BusForwards(const BusForwards&) = delete;
  BusForwards& operator=(const BusForwards&) = delete;
  ~BusForwards();

  // The most bytes of datagrams that may wait for one channel.
  static constexpr size_t kChannelCap = size_t{4} << 20;

  // Sends `datagram` on `fd` now, or queues it behind what already waits
  // there. `lane` names the channel in the loss line.
  void send(int64_t fd, int64_t lane, std::vector<uint8_t> datagram);

  // The channel `fd` has room: what waits goes out while it takes it.
  void room(int64_t fd);

  // Channels that began waiting for room since the last call.
  std::vector<int64_t> take_waiting();

  // Publications not passed on since start, on every channel.
  int64_t dropped() const { return dropped_; }

  // Bytes waiting for `fd`.
  size_t waiting_bytes(int64_t fd) const;

 private:
  struct Channel {
    int64_t fd = -1;
    int64_t lane = -1;
    std::deque<std::vector<uint8_t>> queue;
    size_t bytes = 0;
    // The loss line was printed: set until the queue empties again.
    bool told = false;
    // Named by take_waiting and not yet given room.
    bool watched = false;
  };

  Channel& channel(int64_t fd, int64_t lane);
  void drop(Channel& c);

  std::vector<Channel> channels_;
  std::vector<int64_t> waiting_;
  int64_t dropped_ = 0;
};

}  // namespace qv_wsgi::handler
