/*
 * Holds per-slot parallel vectors sized once at construction; public calls that take a slot ignore
 * one out of range. Frames reach a slot through accept, which asks wants_id whether the id is new,
 * refuses an append past PENDING_CAP, then records the id with took_id. drain and drain_bytes copy
 * the queued bytes out and empty the buffer.
 */
#include "qv_http/sse/registry.hpp"

namespace qv_http::sse::registry {

SSERegistry::SSERegistry(int64_t capacity) : capacity_(capacity < 0 ? 0 : capacity) {
  auto n = static_cast<size_t>(capacity_);
  streaming_.assign(n, 0);
  urls_.resize(n);
  last_ids_.assign(n, 0);
  resumed_.assign(n, 0);
  taken_.assign(n, 0);
  pending_.resize(n);
}

void SSERegistry::subscribe(int64_t slot, std::string_view url, int64_t last_id) {
  if (!in_range(slot)) return;
  streaming_[slot] = 1;
  urls_[slot].assign(url);
  last_ids_[slot] = last_id;
  resumed_[slot] = last_id;
  // All bits set marks every id up to the resume point as already taken.
  taken_[slot] = ~uint64_t{0};
}

void SSERegistry::unsubscribe(int64_t slot) {
  if (!in_range(slot)) return;
  streaming_[slot] = 0;
  std::string().swap(urls_[slot]);
  last_ids_[slot] = 0;
  resumed_[slot] = 0;
  taken_[slot] = 0;
  std::string().swap(pending_[slot]);
}

namespace {

constexpr int64_t kTakenWindow = 64;

}  // namespace

bool SSERegistry::wants_id(int64_t slot, int64_t id) const {
  // An id of -1 skips the id checks: it is always wanted and never recorded.
  if (id == -1) return true;
  if (id <= resumed_[slot]) return false;
  // Example: with last 100, id 97 gives back 3 and bit 3 decides; id 105 gives back -5 and is new;
  // id 30 gives back 70, outside the 64-id window.
  const int64_t back = last_ids_[slot] - id;
  // Further back than the window: later than any reordering leaves a copy.
  if (back < 0 || back >= kTakenWindow) return true;
  return ((taken_[slot] >> back) & 1) == 0;
}

void SSERegistry::took_id(int64_t slot, int64_t id) {
  if (id == -1) return;
  const int64_t ahead = id - last_ids_[slot];
  if (ahead > 0) {
    // Example: with last 100, id 103 shifts the bits left by 3, so the bit for 100 moves to bit 3,
    // and sets bit 0 for 103. A jump of 64 or more clears the map instead, because shifting a
    // 64-bit value by 64 is undefined.
    taken_[slot] = (ahead >= kTakenWindow ? 0 : taken_[slot] << ahead) | 1;
    last_ids_[slot] = id;
  } else if (-ahead < kTakenWindow) {
    taken_[slot] |= uint64_t{1} << -ahead;
  }
}

bool SSERegistry::accept(int64_t slot, int64_t id, std::string_view frame, size_t unsent_elsewhere) {
  if (!wants_id(slot, id)) return false;
  std::string& out = pending_[slot];
  if (unsent_elsewhere + out.size() + frame.size() > PENDING_CAP) return false;
  out.append(frame);
  took_id(slot, id);
  return true;
}

int64_t SSERegistry::notify_frame(std::string_view url, int64_t id, std::string_view frame) {
  std::vector<int64_t> ignored;
  return notify_frame(url, id, frame, ignored);
}

int64_t SSERegistry::notify_frame(std::string_view url, int64_t id, std::string_view frame,
                                  std::vector<int64_t>& over_cap) {
  int64_t count = 0;
  for (int64_t slot = 0; slot < capacity_; ++slot) {
    if (!streaming_[slot]) continue;
    const std::string& u = urls_[slot];
    if (u.size() != url.size() || u != url) continue;
    if (accept(slot, id, frame)) {
      ++count;
    } else if (wants_id(slot, id) && pending_[slot].size() + frame.size() > PENDING_CAP) {
      over_cap.push_back(slot);
    }
  }
  return count;
}

bool SSERegistry::has_follower(std::string_view url) const {
  for (int64_t slot = 0; slot < capacity_; ++slot) {
    if (streaming_[slot] && urls_[slot].size() == url.size() && urls_[slot] == url) return true;
  }
  return false;
}

bool SSERegistry::queue_frame(int64_t slot, int64_t id, std::string_view frame, size_t unsent_elsewhere) {
  if (!in_range(slot) || !streaming_[slot]) return false;
  return accept(slot, id, frame, unsent_elsewhere);
}

std::string SSERegistry::filter_url(int64_t slot) const {
  return in_range(slot) ? urls_[slot] : std::string();
}

bool SSERegistry::is_slot_streaming(int64_t slot) const { return in_range(slot) && streaming_[slot]; }

bool SSERegistry::has_pending(int64_t slot) const { return in_range(slot) && !pending_[slot].empty(); }

std::string SSERegistry::drain(int64_t slot) {
  if (!in_range(slot)) return {};
  std::string& p = pending_[slot];
  // Copy out and keep the buffer's allocation for the slot's next frames.
  std::string out(p);
  p.clear();
  return out;
}

std::vector<uint8_t> SSERegistry::drain_bytes(int64_t slot) {
  if (!in_range(slot) || pending_[slot].empty()) return {};
  std::string& p = pending_[slot];
  std::vector<uint8_t> out(p.begin(), p.end());
  p.clear();
  return out;
}

int64_t SSERegistry::active_count() const {
  int64_t n = 0;
  for (uint8_t s : streaming_) n += s;
  return n;
}

}  // namespace qv_http::sse::registry
