#include "qv_core/shared_id.hpp"

#include <atomic>

extern "C" int64_t qv_shared_fetch_add(uint64_t address, int64_t delta) {
  static_assert(std::atomic_ref<int64_t>::required_alignment == 8);
  if (address == 0 || address % 8 != 0) return -1;
  // Lock-prefixed on the shared page, so atomic across processes too.
  std::atomic_ref<int64_t> word(*reinterpret_cast<int64_t*>(address));
  return word.fetch_add(delta, std::memory_order_seq_cst) + delta;
}
