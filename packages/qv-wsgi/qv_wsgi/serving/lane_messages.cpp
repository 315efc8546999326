/*
 * Keeps per-socket message queues under one mutex: enqueue gives the serving turn to the first
 * caller, take_next feeds that thread until the queue is empty, and wait_for_room blocks queuing
 * threads until the queue is back under the cap.
 */
#include "qv_wsgi/serving/lane_messages.hpp"

namespace qv_wsgi::blocking_pool {

// The message is always queued, even past the cap, since only wait_for_room enforces the limit.
bool LaneMessages::enqueue(int64_t slot, const uint8_t* data, size_t n) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Socket& s = sockets_[slot];
  s.messages.emplace_back(data, data + n);
  s.bytes += n;
  if (s.serving) return false;
  s.serving = true;
  return true;
}

bool LaneMessages::take_next(int64_t slot, std::vector<uint8_t>& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sockets_.find(slot);
  if (it == sockets_.end()) return false;
  Socket& s = it->second;
  if (s.messages.empty()) {
    // Only a socket with work in hand keeps an entry.
    sockets_.erase(it);
    return false;
  }
  out = std::move(s.messages.front());
  s.messages.pop_front();
  s.bytes -= out.size();
  lock.unlock();
  room_.notify_all();
  return true;
}

void LaneMessages::wait_for_room(int64_t slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] {
    auto it = sockets_.find(slot);
    // A socket that has no entry, because it was erased when empty, counts as having room.
    return it == sockets_.end() || it->second.bytes <= kSocketQueueCap;
  });
}

}  // namespace qv_wsgi::blocking_pool
