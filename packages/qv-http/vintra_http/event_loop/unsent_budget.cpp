// The process's budget of unsent response bytes. Every loop adds what it
// holds for its clients (an outbox not sent whole, a body kept apart not
// yet out) to one count; while that count is over the budget, a loop closes
// its writes that have not moved for a while, the largest first. A body
// was built whole before the loop saw it, so closing its stalled holder is
// the only way to give its memory back; a client that reads, even slowly,
// moves its socket queue and keeps its connection.
#include "vintra_http/event_loop/loop_io.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace vintra_http::event_loop {

using namespace detail;

namespace {

std::atomic<int64_t> process_unsent{0};

// Adds this loop's change since its last report; the process's new count.
int64_t report_unsent(LoopState& st, int64_t held) {
  const int64_t change = held - st.unsent_reported;
  st.unsent_reported = held;
  return process_unsent.fetch_add(change, std::memory_order_relaxed) + change;
}

}  // namespace

LoopState::~LoopState() { report_unsent(*this, 0); }

int64_t detail::unsent_bytes(const LoopState& st, int64_t slot) {
  // A buffer is let go of only once its last byte is out: until then all
  // of it counts, not only what is left to send.
  const ConnectionProvision& p = st.provision_pool[slot];
  const auto out = static_cast<int64_t>(st.outbox[slot].size());
  const auto apart = static_cast<int64_t>(p.body_apart.size());
  return (st.bytes_sent[slot] < out ? out : 0) + (p.body_apart_sent < apart ? apart : 0);
}

void detail::shed_stalled_writes(Backend& b, HTTPService& svc, LoopState& st, int64_t now) {
  int64_t held = 0;
  std::vector<std::pair<int64_t, int64_t>> stalled;  // unsent bytes, slot
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    if (st.slot_fd[slot] == -1) continue;
    const int64_t unsent = unsent_bytes(st, slot);
    held += unsent;
    if (unsent > 0 && st.provision_pool[slot].state == WRITING && !is_parked(st, slot) &&
        now - st.write_moved_ns[slot] >= kPressureStallNs)
      stalled.emplace_back(unsent, slot);
  }
  const int64_t total = report_unsent(st, held);
  const int64_t budget = st.config.max_unsent_bytes;
  if (total <= budget || held <= 0 || stalled.empty()) return;
  // This loop's part of the excess, in proportion to what it holds.
  const auto share = static_cast<int64_t>(static_cast<double>(total - budget) * static_cast<double>(held) /
                                          static_cast<double>(total)) + 1;
  std::sort(stalled.begin(), stalled.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  int64_t shed = 0;
  for (const auto& [unsent, slot] : stalled) {
    if (shed >= share) break;
    _close_slot(b, svc, st, slot, st.slot_fd[slot]);
    shed += unsent;
  }
  report_unsent(st, held - shed);
}

}  // namespace vintra_http::event_loop
