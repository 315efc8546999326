#pragma once
// The event-id counter shared by every worker process: the first 8 bytes of
// a MAP_SHARED anonymous page mapped before the fork. The same functions are
// exported from libqvcore.so, which the Python side loads with ctypes.
//
// The page's address travels in the environment, and a process the
// application starts inherits the variable but not the page: at that
// address it has other memory or none. So the page carries a mark (a fixed
// word and its own address, after the counter) that a process checks
// before it uses the address.
#include <cstddef>
#include <cstdint>

namespace qv_core::shared_page {

// After the counter and its mark, the number of bus lanes; past that, one
// record of two words per lane, lane i's at kLanesAt + i * kLaneBytes: the
// count of frames publishers could not place on the lane, then the id
// (gettid) of the thread whose loop reads it.
inline constexpr size_t kLaneCountAt = 24;
// How many workers met a refusal of the whole configuration after the fork:
// only the first one tells it.
inline constexpr size_t kRefusalsAt = 32;
inline constexpr size_t kLanesAt = 64;
inline constexpr size_t kLaneBytes = 16;
inline constexpr size_t kLaneReaderAt = 8;

}  // namespace qv_core::shared_page

extern "C" {

// Atomically adds `delta` to the signed 64-bit word at `address` and returns
// the new value, so a counter starting at 0 hands out 1 first. Returns -1 for
// address 0 or an address that is not 8-byte aligned (no atomic access there).
// It does not check the mark: callers that got the address from elsewhere
// check it once with qv_shared_page_owned.
int64_t qv_shared_fetch_add(uint64_t address, int64_t delta);

// Writes the mark into the page at `address` that the caller has just
// mapped (readable, writable, at least 24 bytes). Returns 0, or -1 for an
// address that is 0 or not page aligned.
int qv_shared_page_mark(uint64_t address);

// 1 when `address` is a marked counter page mapped in this process, else 0.
// Never touches memory that is not mapped readable: the mark is read by
// the kernel, which fails with EFAULT where a load would crash. Needs no
// new descriptor (a process out of them still gets its answer).
int qv_shared_page_owned(uint64_t address);

}
