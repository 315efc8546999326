#pragma once
// Publishing on the bus lanes for every publisher of one process (exported
// from libqvcore.so, which the Python publishers load with ctypes).
//
// A lane is a datagram socket pair whose buffer holds a few hundred frames;
// a burst larger than that must wait for the loop that reads the lane, as a
// writer waits on a full pipe. Frames a lane cannot take yet queue in this
// process, in publication order, and a thread of the library moves them on
// as the lane drains. A lane read in another process that takes nothing for
// kLaneHoldNs (its worker is stopped, or busy that long) loses what waits
// for it, and every frame after it until it takes one again: each loss is
// counted in the lane's record of the shared page, and that lane's loop
// ends the streams that may have missed them. A lane read in this process
// is only ever busy (this process runs): its queue waits, up to
// kLaneQueueCap bytes.
//
// Who waits: in a process that runs the server's event loops (its pid is
// in kServerPidVariable), a publisher that may block waits until its frame
// is on every lane, for at most kLaneHoldNs; one that must not (a task of
// an asyncio loop, or the thread of an event loop that reads one of the
// lanes, which would wait for itself) returns at once and leaves its
// frames queued. Any other process (one a view forked, or started) may
// leave at any moment, with os._exit say, and its queue with it: there
// every publisher waits until its frame is on every lane or counted lost.
// A normal exit sends on what is still queued, within kLaneHoldNs, and
// counts what remains.
#include <cstddef>
#include <cstdint>

namespace qv_core::bus_writer {

// The longest a lane read in another process may take nothing while frames
// wait for it, and the longest a publisher of the server's processes is held.
inline constexpr int64_t kLaneHoldNs = 1'000'000'000;
// The most bytes of frames that may wait for one lane in this process.
inline constexpr size_t kLaneQueueCap = size_t{4} << 20;
// The environment variable in which each process that runs the server's
// event loops names its own pid.
inline constexpr char kServerPidVariable[] = "QV_SERVER_PID";

// Before a process of the server leaves without its exit handlers (_exit,
// as a worker does): what the application's publishers still queue, in
// the libqvcore that Python loaded (QV_CORE_LIB; this program's own copy
// of the writer is another), is sent on or counted as at a normal exit.
// Nothing when that library was never loaded.
void leave_published_bus();

}  // namespace qv_core::bus_writer

extern "C" {

// Publishes one bus frame on each of `count` lanes: write descriptor fds[i],
// lane number lanes[i] (its place in QV_BUS_WRITE_FDS). With a shared page
// (`page`, 0 for none) the event id is taken from its counter under the same
// lock that orders the frames, so every lane receives this process's frames
// in id order; each frame a lane loses is counted in the lane's record.
// `may_wait` 0 never blocks in a process that runs the server's loops.
// Returns the event id, or -1 without a page.
// The caller keeps 10 + channel_len + payload_len at most 65536.
int64_t qv_bus_publish(const int32_t* fds, const int32_t* lanes, int32_t count, uint64_t page,
                       const char* channel, uint32_t channel_len, const char* payload,
                       uint32_t payload_len, int32_t may_wait);

// What a normal exit does for this process's writer, for a process about
// to leave without exit handlers. The writer queues nothing after it.
void qv_bus_leave();

}
