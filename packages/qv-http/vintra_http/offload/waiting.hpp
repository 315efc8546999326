#pragma once
// Requests that are ready for a worker lane which cannot take them yet (its
// cap is reached, or its submit channel is full), one FIFO per lane. A slot
// waits at most once, so the list never holds more entries than the loop
// has slots; any slot can leave it at once when its client goes away.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vintra_http::offload {

class WaitingList {
 public:
  explicit WaitingList(int64_t n_slots);

  // Appends the slot to the lane's tail (a negative lane is lane 0). A slot
  // that already waits is left where it is.
  void push_back(int64_t lane, int64_t slot);
  // Puts the slot at the lane's head: it goes before everything waiting.
  void push_front(int64_t lane, int64_t slot);
  // The lane's head, or -1 when the lane has nothing waiting.
  int64_t front(int64_t lane) const;
  // Takes the lane's head out; -1 when nothing waits.
  int64_t pop_front(int64_t lane);
  // Takes the slot out wherever it is; false when it was not waiting.
  bool remove(int64_t slot);

  bool contains(int64_t slot) const;
  // The lane the slot waits on, or -1 when it does not wait.
  int64_t lane_of(int64_t slot) const;
  int64_t size(int64_t lane) const;
  int64_t total() const { return total_; }
  // Lanes that have (or had) an entry: 0 .. lane_count() - 1.
  int64_t lane_count() const { return static_cast<int64_t>(heads_.size()); }

 private:
  bool valid(int64_t slot) const { return slot >= 0 && static_cast<size_t>(slot) < lane_.size(); }
  size_t lane_index(int64_t lane);

  // Per slot: the lane it waits on (-1: none) and its neighbours.
  std::vector<int64_t> lane_;
  std::vector<int64_t> prev_;
  std::vector<int64_t> next_;
  // Per lane: head, tail and length.
  std::vector<int64_t> heads_;
  std::vector<int64_t> tails_;
  std::vector<int64_t> sizes_;
  int64_t total_ = 0;
};

}  // namespace vintra_http::offload
