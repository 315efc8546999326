#pragma once
// A fixed table, indexed by connection slot, of the connections whose output
// the handler produces itself: held SSE streams, worker-streamed responses and
// WebSockets. It only queues bytes; the loop drains and sends them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv_http::sse::registry {

class SSERegistry {
 public:
  // Bytes a slot may have queued and not yet drained; an append past it is
  // refused whole so that no frame is ever cut.
  static constexpr size_t PENDING_CAP = 65536;

  explicit SSERegistry(int64_t capacity = 0);

  void subscribe(int64_t slot, std::string_view url, int64_t last_id);
  void unsubscribe(int64_t slot);
  // Queues `frame` on every streaming slot that follows `url`; returns how
  // many accepted it.
  int64_t notify_frame(std::string_view url, int64_t id, std::string_view frame);
  // The same, also listing the slots that refused the frame because it
  // would take their pending bytes past the cap.
  int64_t notify_frame(std::string_view url, int64_t id, std::string_view frame, std::vector<int64_t>& over_cap);
  // Whether some streaming slot follows `url`.
  bool has_follower(std::string_view url) const;
  // `unsent_elsewhere`: bytes of the slot's client held outside the registry
  // (the loop's unsent output); they count against the cap too.
  bool queue_frame(int64_t slot, int64_t id, std::string_view frame, size_t unsent_elsewhere = 0);
  std::string filter_url(int64_t slot) const;
  bool is_slot_streaming(int64_t slot) const;
  bool has_pending(int64_t slot) const;
  std::string drain(int64_t slot);
  // The same as bytes, the form the loop sends: one copy, none when empty.
  std::vector<uint8_t> drain_bytes(int64_t slot);
  int64_t active_count() const;
  int64_t capacity() const { return capacity_; }
  int64_t last_id(int64_t slot) const { return in_range(slot) ? last_ids_[slot] : 0; }

 private:
  bool in_range(int64_t slot) const { return slot >= 0 && slot < capacity_; }
  // Appends the frame when the id and the cap allow it.
  bool accept(int64_t slot, int64_t id, std::string_view frame, size_t unsent_elsewhere = 0);
  // Publishers in different processes take ids from one counter but reach a
  // lane in their own time, so ids arrive out of order: a slot takes every
  // id above the one it resumed from, each once.
  bool wants_id(int64_t slot, int64_t id) const;
  void took_id(int64_t slot, int64_t id);

  std::vector<uint8_t> streaming_;
  std::vector<std::string> urls_;
  std::vector<int64_t> last_ids_;  // the highest id taken, or the one resumed from
  std::vector<int64_t> resumed_;   // the id the subscriber already had
  std::vector<uint64_t> taken_;    // bit d: id last - d was taken
  std::vector<std::string> pending_;
  int64_t capacity_;
};

}  // namespace qv_http::sse::registry
