/*
 * Keeps one FIFO of waiting slots per lane as doubly linked lists threaded through per-slot
 * arrays, so each slot has at most one place and a lane's head, tail and length sit in per-lane
 * arrays. lane_ doubles as the membership mark: -1 means the slot waits nowhere. Lanes are created
 * on first push and never shrink, and remove unlinks a slot from any position in constant time.
 */
#include "vintra_http/offload/waiting.hpp"

namespace vintra_http::offload {

// A negative slot count gives a list that accepts no slot; every slot starts unlinked.
WaitingList::WaitingList(int64_t n_slots)
    : lane_(static_cast<size_t>(n_slots < 0 ? 0 : n_slots), -1),
      prev_(lane_.size(), -1),
      next_(lane_.size(), -1) {}

size_t WaitingList::lane_index(int64_t lane) {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  // Grows the per-lane arrays on demand: pushing to lane 3 with no lanes yet creates lanes 0 to 3,
  // each empty (-1, -1, 0).
  if (heads_.size() <= l) {
    heads_.resize(l + 1, -1);
    tails_.resize(l + 1, -1);
    sizes_.resize(l + 1, 0);
  }
  return l;
}

void WaitingList::push_back(int64_t lane, int64_t slot) {
  // A duplicate push returns early, so sizes_ and total_ never count a slot twice.
  if (!valid(slot) || contains(slot)) return;
  const size_t l = lane_index(lane);
  const auto s = static_cast<size_t>(slot);
  lane_[s] = static_cast<int64_t>(l);
  prev_[s] = tails_[l];
  next_[s] = -1;
  if (tails_[l] >= 0) {
    next_[static_cast<size_t>(tails_[l])] = slot;
  } else {
    heads_[l] = slot;
  }
  tails_[l] = slot;
  sizes_[l] += 1;
  total_ += 1;
}

void WaitingList::push_front(int64_t lane, int64_t slot) {
  if (!valid(slot) || contains(slot)) return;
  const size_t l = lane_index(lane);
  const auto s = static_cast<size_t>(slot);
  lane_[s] = static_cast<int64_t>(l);
  prev_[s] = -1;
  next_[s] = heads_[l];
  if (heads_[l] >= 0) {
    prev_[static_cast<size_t>(heads_[l])] = slot;
  } else {
    tails_[l] = slot;
  }
  heads_[l] = slot;
  sizes_[l] += 1;
  total_ += 1;
}

int64_t WaitingList::front(int64_t lane) const {
  // Reading does not create lanes: a lane never pushed to reports -1.
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  return l < heads_.size() ? heads_[l] : -1;
}

int64_t WaitingList::pop_front(int64_t lane) {
  const int64_t slot = front(lane);
  if (slot >= 0) remove(slot);
  return slot;
}

bool WaitingList::remove(int64_t slot) {
  if (!valid(slot) || !contains(slot)) return false;
  const auto s = static_cast<size_t>(slot);
  // lane_ holds the normalised index, so a slot pushed on a negative lane is unlinked from lane 0.
  const auto l = static_cast<size_t>(lane_[s]);
  if (prev_[s] >= 0) {
    next_[static_cast<size_t>(prev_[s])] = next_[s];
  } else {
    heads_[l] = next_[s];
  }
  if (next_[s] >= 0) {
    prev_[static_cast<size_t>(next_[s])] = prev_[s];
  } else {
    tails_[l] = prev_[s];
  }
  // Clearing lane_ is what makes contains false, so the slot can be pushed again.
  lane_[s] = -1;
  prev_[s] = -1;
  next_[s] = -1;
  sizes_[l] -= 1;
  total_ -= 1;
  return true;
}

bool WaitingList::contains(int64_t slot) const { return valid(slot) && lane_[static_cast<size_t>(slot)] >= 0; }

int64_t WaitingList::lane_of(int64_t slot) const { return valid(slot) ? lane_[static_cast<size_t>(slot)] : -1; }

int64_t WaitingList::size(int64_t lane) const {
  const auto l = static_cast<size_t>(lane < 0 ? 0 : lane);
  return l < sizes_.size() ? sizes_[l] : 0;
}

}  // namespace vintra_http::offload
