#include "qv_core/shared_id.hpp"

#include <errno.h>
#include <sys/uio.h>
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

namespace {

enum class Read { Whole, Unmapped, Unknown };

// Copies kMarkedBytes from `address` of this process without touching it:
// the kernel reads it, and fails with EFAULT where a load would crash.
// Needs no descriptor, so it answers when the process has none left.
Read read_own(uint64_t address, unsigned char* into) {
  iovec local{into, kMarkedBytes};
  iovec remote{reinterpret_cast<void*>(address), kMarkedBytes};
  const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(kMarkedBytes)) return Read::Whole;
  if (n >= 0 || errno == EFAULT) return Read::Unmapped;
  // Refused (a seccomp filter, say): a pipe's write reads it the same way.
  int fds[2];
  if (::pipe(fds) != 0) return Read::Unknown;
  const ssize_t written = ::write(fds[1], reinterpret_cast<const void*>(address), kMarkedBytes);
  const ssize_t got = written == static_cast<ssize_t>(kMarkedBytes) ? ::read(fds[0], into, kMarkedBytes) : -1;
  ::close(fds[0]);
  ::close(fds[1]);
  return got == static_cast<ssize_t>(kMarkedBytes) ? Read::Whole : Read::Unmapped;
}

// The last page found owned. The server never unmaps its page, so the
// answer holds for the process's life; it is used only when the kernel
// cannot be asked.
std::atomic<uint64_t> found_owned{0};

}  // namespace

extern "C" int qv_shared_page_owned(uint64_t address) {
  if (address == 0 || address % kPageAlign != 0) return 0;
  unsigned char seen[kMarkedBytes];
  const Read read = read_own(address, seen);
  if (read == Read::Unknown) return found_owned.load() == address ? 1 : 0;
  if (read == Read::Unmapped) return 0;
  uint64_t mark = 0;
  uint64_t own = 0;
  std::memcpy(&mark, seen + kMarkAt, sizeof mark);
  std::memcpy(&own, seen + kMarkAt + sizeof mark, sizeof own);
  if (mark != kMark || own != address) return 0;
  found_owned.store(address);
  return 1;
}
