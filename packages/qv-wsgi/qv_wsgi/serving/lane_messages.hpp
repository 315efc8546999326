#pragma once
// The inbound WebSocket messages of one blocking-pool lane. The lane's
// threads share one submit channel, so two messages of one socket could be
// served side by side and reach the application in either order. Here each
// message is queued per socket in the order it left the channel, and one
// thread at a time serves a socket's queue; other sockets still run in
// parallel.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qv_wsgi::blocking_pool {

class LaneMessages {
 public:
  // Queued bytes of one socket past which the thread that queued more waits
  // instead of taking further datagrams: the channel, and so the loop's
  // parking of the socket, then hold the rest.
  static constexpr size_t kSocketQueueCap = 65536;

  // Held by a lane thread from its receive until its datagram is queued:
  // the queue order is then the channel's order.
  std::mutex& receive_mutex() { return receive_; }

  // Queues one message datagram of `slot`; true when the caller is to
  // serve the socket's queue (no other thread is serving it).
  bool enqueue(int64_t slot, const uint8_t* data, size_t n);

  // The socket's next message for its serving thread; false when the queue
  // is empty, which ends that thread's turn.
  bool take_next(int64_t slot, std::vector<uint8_t>& out);

  // Returns once the socket's queue holds at most kSocketQueueCap bytes.
  void wait_for_room(int64_t slot);

 private:
  struct Socket {
    std::deque<std::vector<uint8_t>> messages;
    size_t bytes = 0;
    bool serving = false;
  };
  std::mutex receive_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::unordered_map<int64_t, Socket> sockets_;
};

}  // namespace qv_wsgi::blocking_pool
