#pragma once
// The ASGI executor: one thread per ASGI lane that runs its application's
// requests as asyncio tasks (the bridge module's executor side), and the
// native port those tasks report through. The port turns executor events
// into stored responses, batched completions and stream-channel frames.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_http/process/threads.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "qv_wsgi/options/serve_options.hpp"
#include "vintra_http/http/response.hpp"

namespace vintra_http::offload {
class OffloadPool;
}
namespace qv_wsgi::handler {
class ChannelOutbox;
class WSGIHandler;
}

namespace qv_wsgi::asgi_executor {

using vintra_http::http::response::HTTPResponse;
using vintra_http::offload::OffloadPool;

inline constexpr size_t kMaxParked = 64;
// Stream frames queued before they go out without waiting for the flush.
inline constexpr size_t kMaxQueuedFrames = 64;
inline constexpr int kWaitRounds = 25000;
inline constexpr int kWaitSleepUs = 200;

// Per-lane bookkeeping behind a port; touched only by the lane's thread.
struct ExecutorState {
  ExecutorState(int64_t lane, int64_t max_slots);

  std::vector<std::string> method;
  std::vector<std::string> path;
  std::vector<std::optional<HTTPResponse>> held_upgrade;
  std::vector<int64_t> stream_id;
  std::vector<uint8_t> lost;
  int64_t next_stream_id;
  std::vector<int64_t> parked;
  // Stream frames made during this iteration, in order, sent together at
  // its end: every parked completion was parked after all of them.
  struct Frame {
    std::vector<uint8_t> bytes;
    int64_t slot;
    const char* what;  // for the lost-frame line; null: a loss is not reported
  };
  std::vector<Frame> frames;
  bool stopped = false;
  int64_t lane;
  // Inverted mode: one non-blocking pass of the loop this thread drives;
  // true once that loop has stopped. Empty in thread mode.
  std::function<bool()> pass;

  bool has_slot(int64_t slot) const { return slot >= 0 && slot < static_cast<int64_t>(method.size()); }
};

// What a port object carries: handles that outlive every call into it.
struct PortFields {
  int64_t pool_addr = 0;
  int64_t handler_addr = 0;
  int64_t state_addr = 0;
  int64_t lane = -1;
  int64_t loop_addr = 0;
  int64_t backend_addr = 0;
  int64_t inverted = 0;
};

// Builds the Python type qvnative.ExecutorPort once per process. Needs the
// thread state. Throws capi::PyError.
void _ensure_port_type();
// A new port object (a new reference). Throws capi::PyError.
capi::Ref make_port(const PortFields& fields);
// The repr of a port's fields, as the type shows it.
std::string port_repr(const PortFields& fields);

// One executor event, as the port's dispatch handles it; true for a stop job.
bool dispatch_event(OffloadPool& pool, handler::WSGIHandler& handler, ExecutorState& state, capi::PyObject* event);

// Routes one parked slot of the lane: local answer, WebSocket hand-off or a
// spawned request task. True for a stop job (negative slot).
bool dispatch_job(OffloadPool& pool, handler::WSGIHandler& handler, ExecutorState& state, int64_t slot);

// Stores the answer and parks its completion (sent at 64 or on flush).
void answer(OffloadPool& pool, handler::WSGIHandler& handler, ExecutorState& state, int64_t slot,
            HTTPResponse response, bool raised);

// Queues one stream frame of `slot`. Completions parked before it are sent
// first (with the frames ahead of them), so the loop sees everything in the
// order it was made.
void queue_frame(OffloadPool& pool, ExecutorState& state, int64_t slot, const char* what,
                 std::vector<uint8_t> frame);
// Sends the queued frames: what the channel takes in one call, the rest one
// by one with _send_chunk_frame's waits; a frame that cannot be placed
// loses its slot's stream, and that slot's later frames are dropped.
void _send_frames(OffloadPool& pool, ExecutorState& state);
// The thread-mode frame placement: 64 quick tries, then ~5 s of waits with
// the thread state released. False when the frame could not be placed.
bool _send_chunk_frame(OffloadPool& pool, const std::vector<uint8_t>& frame);
// The inverted mode's: the loop that drains the channel runs on this very
// thread, so while the channel is full its passes run. False when the frame
// could not be placed in ~5 s, or the loop has stopped.
bool _place_frame_with(OffloadPool& pool, ExecutorState& state, const std::vector<uint8_t>& frame);
// Sends the queued frames, then the parked completions as one datagram; what could not be sent
// stays parked. After the executor stopped nothing is sent: the loop that
// owned those slots is gone.
void _flush_completions(OffloadPool& pool, ExecutorState& state);
void _report_lost(std::string_view what, int64_t slot, int64_t nbytes);
void _report_abort(OffloadPool& pool, int64_t slot, int64_t stream_id);
HTTPResponse _ws_forbidden();
// The control URL of a slot's stream: 0x01, kind, "/" slot [ "/" lane ].
std::string stream_url(char kind, int64_t slot, int64_t lane);

class AsgiExecutor {
 public:
  // One thread per lane of `lanes`, or one on lane -1 when it is empty.
  // Throws when a thread cannot be created.
  void start(OffloadPool& pool, const cli::ServeOptions& opts, std::vector<int64_t> lanes);
  // One poison pill per lane, behind the words `words` still holds for
  // that lane's channel, each waited for while the lane's thread runs; then
  // a join. All within `budget_ns` (negative: wait for all). Returns the
  // threads whose status is not 0.
  int64_t stop_and_join(OffloadPool& pool, int64_t budget_ns, handler::ChannelOutbox* words = nullptr);

  std::unique_ptr<qv_http::threads::ThreadSet> set;
  bool started = false;
  std::vector<int64_t> lanes;
  int64_t left_running = 0;
};

// The executor thread's serving life (set-up, run_forever, flush, lifespan
// shutdown). Throws with the reason when set-up fails.
void _executor_serve(qv_http::threads::ThreadBlock& block);

}  // namespace qv_wsgi::asgi_executor
