// Offload completions: answers workers stored for parked slots, and aborts
// of streams whose worker gave up.
#include "vintra_http/event_loop/loop_io.hpp"

#include "vintra_http/http/chunked.hpp"
#include "vintra_http/offload/pool.hpp"

namespace vintra_http::event_loop {

using namespace detail;

namespace {

// Each (slot, stream id) pair ends the slot's stream if that stream is still
// the slot's current one.
void apply_aborts(Backend& b, HTTPService& svc, LoopState& st, const std::vector<int64_t>& aborts) {
  auto& off = st.offload;
  for (size_t i = 0; i + 1 < aborts.size(); i += 2) {
    const int64_t slot = aborts[i];
    const int64_t stream_id = aborts[i + 1];
    if (slot < 0 || slot >= st.max_connections || st.slot_fd[slot] == -1) continue;
    if (!st.is_sse[slot] && !st.is_ws[slot]) continue;
    if (off.stream_id[slot] != stream_id) continue;
    const int64_t fd = st.slot_fd[slot];
    const Bytes data = svc.sse_drain_slot(slot);
    if (!data.empty()) {
      Bytes out;
      if (off.stream_chunked[slot]) {
        append_chunk(out, data);
      } else {
        out = data;
      }
      (void)send_bytes(fd, out.data(), out.size());
    }
    off.stream_id[slot] = 0;
    end_stream_acks(st, slot);
    // No terminator: the client of a chunked stream sees the body cut short.
    _close_slot(b, svc, st, slot, fd);
  }
}

}  // namespace

void _complete_one(Backend& b, HTTPService& svc, LoopState& st, int64_t slot) {
  auto& off = st.offload;
  if (slot < 0 || slot >= st.max_connections || off.parked[slot] != offload::kWithWorker) return;
  (void)off.from_worker(slot);
  offload::OffloadPool& pool = *off.pool;
  auto& entry = pool.responses[static_cast<size_t>(slot)];
  if (!entry) {
    pool.discard(slot);
    if (st.slot_fd[slot] == -1) {
      clear_slot_lane(st, slot);
      st.provision_pool.release(slot);
    } else {
      _close_slot(b, svc, st, slot, st.slot_fd[slot]);
    }
    return;
  }
  HTTPResponse response = std::move(*entry);
  entry.reset();
  if (pool.raised(slot)) st.provision_pool[slot].close_after = true;
  // Frames a worker sent before the completion are applied before the head
  // goes out: a hold's registration (on the bus lane), a stream's begin and
  // early chunks (on the stream channel). An upgrade counts too: were its
  // registration read after the 101, a message sent right after it would
  // find no hold, and the walk would find the stream already over.
  const bool begins_stream = response.streamed || websocket::is_ws_upgrade_response(response);
  if (begins_stream) {
    if (st.bus_fd != -1) deliver_frames(b, svc, st, st.bus_fd);
    if (st.stream_fd != -1 && pool.slot_channel_stream(slot)) deliver_frames(b, svc, st, st.stream_fd);
  }
  if (st.slot_fd[slot] == -1) {
    // The client left while its request was with the worker: whatever the
    // worker registered for the slot goes now, before the slot is reused.
    if (begins_stream || svc.is_slot_streaming(slot)) svc.sse_slot_disconnected(slot);
    pool.discard(slot);
    clear_slot_lane(st, slot);
    st.provision_pool.release(slot);
    return;
  }
  _finish_response(b, slot, st.slot_fd[slot], svc, st, std::move(response));
  next_request_or_close(b, svc, st, slot);
}

void _service_completions(Backend& b, HTTPService& svc, LoopState& st) {
  offload::OffloadPool* pool = st.offload.pool;
  if (!pool) return;
  const std::vector<int64_t> slots = pool->drain_completions();
  // The aborts recorded so far; those the completions below cause wait for
  // the end of the pass.
  std::vector<int64_t> aborts;
  aborts.swap(pool->pending_aborts);
  for (int64_t slot : slots) _complete_one(b, svc, st, slot);
  apply_aborts(b, svc, st, aborts);
}

void detail::apply_pending_aborts(Backend& b, HTTPService& svc, LoopState& st) {
  std::vector<int64_t> aborts;
  aborts.swap(st.offload.pool->pending_aborts);
  apply_aborts(b, svc, st, aborts);
}

}  // namespace vintra_http::event_loop
