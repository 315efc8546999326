#include "qv_core/shared_id.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// "qvidpage" read as a little-endian word; it follows the counter, and the
// page's own address follows it.
constexpr uint64_t kMark = 0x6567617064697671ULL;
constexpr size_t kMarkAt = 8;
constexpr size_t kMarkedBytes = 24;
// Every page size in use is a multiple of this, so a mapped page's address is too.
constexpr uint64_t kPageAlign = 4096;

}  // namespace

extern "C" int64_t qv_shared_fetch_add(uint64_t address, int64_t delta) {
  static_assert(std::atomic_ref<int64_t>::required_alignment == 8);
  if (address == 0 || address % 8 != 0) return -1;
  // Lock-prefixed on the shared page, so atomic across processes too.
  std::atomic_ref<int64_t> word(*reinterpret_cast<int64_t*>(address));
  return word.fetch_add(delta, std::memory_order_seq_cst) + delta;
}

extern "C" int qv_shared_page_mark(uint64_t address) {
  if (address == 0 || address % kPageAlign != 0) return -1;
  auto* bytes = reinterpret_cast<unsigned char*>(address);
  std::memcpy(bytes + kMarkAt, &kMark, sizeof kMark);
  std::memcpy(bytes + kMarkAt + sizeof kMark, &address, sizeof address);
  return 0;
}

extern "C" int qv_shared_page_owned(uint64_t address) {
  if (address == 0 || address % kPageAlign != 0) return 0;
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  unsigned char seen[kMarkedBytes];
  // The kernel copies from `address`; an address with nothing readable
  // there fails the write with EFAULT instead of faulting this process.
  const ssize_t written = ::write(fds[1], reinterpret_cast<const void*>(address), kMarkedBytes);
  const ssize_t got = written == static_cast<ssize_t>(kMarkedBytes) ? ::read(fds[0], seen, kMarkedBytes) : -1;
  ::close(fds[0]);
  ::close(fds[1]);
  if (got != static_cast<ssize_t>(kMarkedBytes)) return 0;
  uint64_t mark = 0;
  uint64_t own = 0;
  std::memcpy(&mark, seen + kMarkAt, sizeof mark);
  std::memcpy(&own, seen + kMarkAt + sizeof mark, sizeof own);
  return mark == kMark && own == address ? 1 : 0;
}
