#pragma once
// Bus frames: the one datagram format that carries published events and
// slot-addressed control messages to a loop, on a bus lane or on a pool's
// stream channel. Layout, little-endian, no padding:
//   [event id: int64][channel length L: uint16][channel: L bytes][payload: rest]
// Also the bus lanes themselves: one AF_UNIX datagram pair per worker process
// (per serving thread with two or more threads). Every publisher writes each
// frame to every write end; each loop reads only its own lane's read end.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vintra_http::broadcast {

// Writers keep a whole frame at or below this; encoder and reader do not check.
inline constexpr size_t kMaxBusFrameBytes = 65536;
inline constexpr size_t kBusFrameHeadBytes = 10;
// One receive buffer per drain: the largest frame's head plus payload and a page.
inline constexpr size_t kBusDrainBufferBytes = 65546 + 4096;

// Send buffer of a write end and receive buffer of a read end.
inline constexpr int kLaneBufferBytes = 262144;

struct BusFrame {
  std::string channel;  // the channel bytes as they came, no validation
  int64_t event_id = 0;
  std::vector<uint8_t> payload;
};

// The frame's bytes, one allocation of exactly 10 + L + P. Only the low 16
// bits of the channel length are written: callers keep it at most 65535.
std::vector<uint8_t> encode_bus_frame(std::string_view channel, int64_t event_id,
                                      std::string_view payload);

// Decodes one datagram of `n` bytes; false (and `out` untouched) when it is
// shorter than the head or its channel length points past its end.
bool decode_bus_frame(const uint8_t* data, size_t n, BusFrame& out);

// Every well-formed frame readable from `fd` without blocking, in arrival
// order. Malformed datagrams are skipped; an empty datagram or any receive
// error ends the drain with what was gathered. Never fails.
std::vector<BusFrame> drain_bus_channel(int fd);

struct BroadcastBus {
  // Entry i of both lists is lane i.
  std::vector<int> read_ends;
  std::vector<int> write_ends;

  // Creates `lanes` pairs (at least 1): both ends non-blocking, the read end
  // with a 262144-byte receive buffer, the write end with a 262144-byte send
  // buffer. Throws utils::Error with the failing call's text; the pairs made
  // before the failure are closed again.
  static BroadcastBus create(int64_t lanes);

  // The write ends in decimal, joined with "," (QV_BUS_WRITE_FDS).
  std::string write_fds_text() const;
};

// A frame a lane could not take in time is lost, and the publisher adds one
// to that lane's drop count, the first word of the lane's record in the
// page every process shares (past the event-id counter). The loop reading
// the lane watches its word, so that no publication is lost without the
// streams that miss it hearing. The record's second word names the thread
// of that loop: a publisher on that thread must not wait for the lane, and
// one on another thread of the same process waits for it to read on; once
// the loop has stopped reading, the word names no thread.
struct LaneDrops {
  int64_t lane = -1;
  int64_t* count = nullptr;   // read and added to atomically
  int64_t* reader = nullptr;  // the reading thread's id, stored atomically
};

// Records that lane `lane`, read at `read_fd`, has its record at `record`
// (two words: drop count, reader; nullptr forgets the descriptor). Called
// at start-up, before any loop runs or any process forks.
void watch_lane_drops(int read_fd, int64_t lane, int64_t* record);

// The drop count of the lane read at `read_fd`; none for any other descriptor.
LaneDrops lane_drops_of(int read_fd);

// The count's current value.
int64_t load_drops(const LaneDrops& drops);

// Names the calling thread as the lane's reader.
void claim_lane(const LaneDrops& drops);

// The calling thread's loop stops reading the lane at `read_fd`: the record
// no longer names it (when it still does), and the frames the lane holds are
// taken out and added to the drop count. Returns how many there were.
// Nothing for a lane without a record.
int64_t leave_lane(const LaneDrops& drops, int read_fd);

}  // namespace vintra_http::broadcast
