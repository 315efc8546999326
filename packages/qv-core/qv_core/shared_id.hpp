#pragma once
// The event-id counter shared by every worker process: the first 8 bytes of
// a MAP_SHARED anonymous page mapped before the fork. The same function is
// exported from libqvcore.so, which the Python side loads with ctypes.
#include <cstdint>

extern "C" {

// Atomically adds `delta` to the signed 64-bit word at `address` and returns
// the new value, so a counter starting at 0 hands out 1 first. Returns -1 for
// address 0 or an address that is not 8-byte aligned (no atomic access there).
int64_t qv_shared_fetch_add(uint64_t address, int64_t delta);

}
