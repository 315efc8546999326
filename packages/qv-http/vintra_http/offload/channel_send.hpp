#pragma once
// Sending on a worker channel (a non-blocking AF_UNIX datagram socket) when
// a refusal must not lose the datagram: one classified attempt, and the
// blocking hand-over a stop uses for what must still reach its reader.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vintra_http::offload {

// Whole: sent. Full: no room now (EAGAIN, or ENOBUFS, which the kernel
// also says of a full datagram socket): try again when it has room.
// Failed: anything else, such as a reader that is gone.
enum class Sent { Whole, Full, Failed };

// One non-blocking send of the whole datagram; an interrupted one is repeated.
Sent send_once(int64_t fd, std::span<const uint8_t> datagram);

// Datagrams for one channel, in order, and how to tell that nobody will
// read them any more (empty: the reader is taken to be there).
struct Handover {
  int64_t fd = -1;
  std::vector<std::vector<uint8_t>> datagrams;
  std::function<bool()> reader_alive;
  size_t sent = 0;  // how many went, for the caller
};

// Sends every hand-over's datagrams as its channel makes room, all channels
// at once, waiting (poll) on the calling thread. A hand-over ends when all
// its datagrams went, its channel fails, or its reader is no longer alive;
// all of them end at `deadline_ns` (monotonic). Returns how many datagrams
// were not sent.
int64_t hand_over(std::vector<Handover>& items, int64_t deadline_ns);

// The monotonic clock, in nanoseconds.
int64_t monotonic_now_ns();

}  // namespace vintra_http::offload
