#pragma once
// handler/: the request handler, its realtime holds and WebSocket message routing.
//
// WSGIHandler: the service one event loop (or one worker thread) calls. It
// owns the mounted applications, the static mounts and the held-stream
// registries, answers static files and the health path without Python, and
// routes everything else to the application of the longest mount prefix.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_http/sse/registry.hpp"
#include "qv_http/static_files.hpp"
#include "qv_wsgi/bridge/app.hpp"
#include "qv_wsgi/handler/channel_outbox.hpp"
#include "qv_wsgi/options/serve_options.hpp"
#include "qv_wsgi/options/thread_context.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"
#include "vintra_http/service.hpp"

namespace vintra_http::offload {
class OffloadPool;
}

namespace qv_wsgi::handler {

using cli::ThreadContext;
using qv_http::sse::registry::SSERegistry;
using qv_http::static_files::StaticFiles;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;

class WSGIHandler final : public vintra_http::service::HTTPService {
 public:
  // Slots of both registries and of every per-slot table when realtime holds
  // or worker threads are in play; the loop's slots must fit in it.
  static constexpr int64_t kSlotTableSize = 1024;

  // Installed only by the inverted topology: starts the parked request of a
  // slot in place. Empty = no hook.
  using DirectJobHook = std::function<bool(WSGIHandler&, int64_t slot)>;

  // One application under one prefix. `offload` only sizes the per-slot
  // tables (with `realtime`) and is not kept.
  WSGIHandler(std::unique_ptr<app::WSGIApp> app, std::vector<StaticFiles> statics, bool realtime,
              std::string health_path, bool offload, std::string prefix);
  WSGIHandler(const WSGIHandler&) = delete;
  WSGIHandler& operator=(const WSGIHandler&) = delete;

  // The --static mounts of the options, in order.
  static std::vector<StaticFiles> mounts_for(const cli::ServeOptions& opts);

  // The handler of a loop or executor thread: every mount when `mount_index`
  // is negative, else that one mount. The first application that fails to
  // build ends it with its error.
  static std::unique_ptr<WSGIHandler> build(const cli::ServeOptions& opts, bool multiprocess, bool multithread,
                                            bool lifespan, const std::string& project_path,
                                            int64_t mount_index);

  // The handler a blocking-pool or serving thread builds for itself.
  static std::unique_ptr<WSGIHandler> make(const ThreadContext& ctx);

  // ---- Service operations, called on the owning thread ----
  bool local_routes_first() override { return local_routes_first_flag; }
  // Static mounts, then the health path, then (realtime) the refusal of the
  // internal WebSocket message path; none otherwise. Static errors pass on.
  std::optional<HTTPResponse> serve_local(const HTTPRequest& request) override;
  bool direct_job(int64_t slot) override;
  // Local answers first, then the application of the longest mount prefix,
  // or the 404 JSON when no prefix matches. Application errors pass on.
  HTTPResponse func(const HTTPRequest& request) override;
  // Stamps x-thread when the handler belongs to a numbered thread.
  HTTPResponse after_response(std::string_view method, std::string_view path, HTTPResponse response) override;
  void lend_held_flusher(vintra_http::service::HeldFlusher* flusher) override { held_flusher = flusher; }
  void sse_peer_frame(std::string_view channel, int64_t event_id, std::string_view payload) override;
  // Ends every hold: which channels the dropped publications were for is
  // not known. One line names the lane and the count.
  void bus_publications_lost(int64_t lane, int64_t count) override;
  bool ws_message_take(int64_t slot, int64_t opcode, std::vector<uint8_t> payload) override;
  void ws_peer_closed(int64_t slot, int64_t code) override;
  std::vector<uint8_t> sse_drain_slot(int64_t slot) override;
  bool is_slot_streaming(int64_t slot) override;
  std::vector<int64_t> take_ws_resumes() override;
  void sse_slot_disconnected(int64_t slot) override;
  void request_client_gone(int64_t slot, int64_t lane) override;
  std::vector<int64_t> take_slot_ends() override;
  std::vector<int64_t> take_channels_waiting() override { return outbox.take_waiting(); }
  void channel_room(int64_t fd) override { outbox.room(fd); }
  bool words_waiting(int64_t fd) override { return outbox.words_waiting(fd); }
  int64_t bus_forwards_dropped() override { return outbox.dropped(); }

  // ---- Realtime holds and control frames (handler_realtime.cpp) ----
  // The qv-hold contract on the application's response to `request`.
  HTTPResponse apply_hold(const HTTPRequest& request, HTTPResponse response);
  // Prints the claim-lost line once per stream or hold of the slot; true
  // when this call lost the claim.
  bool _claim_lost(int64_t slot, std::string_view what);

  // ---- Inbound WebSocket messages (handler_ws.cpp) ----
  // One message (or one piece of a large one): forwarded, or parked behind
  // older ones; false when parked.
  bool _ws_take_one(int64_t slot, int64_t opcode, std::span<const uint8_t> payload);
  // True when the slot's messages go to the application on this thread
  // (neither a pool lane nor an executor takes them): only then does a
  // message run Python here.
  bool ws_message_runs_here(int64_t slot);
  // Whether the slot's WebSocket is an executor's socket (registered by its
  // begin frame, under a control URL) rather than a WSGI hold: only then do
  // its messages and its close go to the executor.
  bool ws_held_by_executor(int64_t slot) const;
  bool _ws_forward(int64_t slot, int64_t opcode, std::span<const uint8_t> payload);
  void _ws_park(int64_t slot, int64_t opcode, std::span<const uint8_t> payload);
  void _ws_drain_parked(int64_t slot);
  // Serves one message as POST <prefix>/ws/message with the application of
  // mount `mount` (0 when out of range), directly: no routing, no local
  // answers, no hold contract. The response is dropped; an error is printed.
  void serve_ws_message(int64_t mount, std::string_view channel, int64_t slot, int64_t opcode,
                        std::span<const uint8_t> payload);
  // A blocking-pool thread's delivery of one pool-layout message datagram
  // read from its submit channel: its handler's first mount serves it.
  // False when the datagram is not a well-formed message.
  bool deliver_pool_message(std::span<const uint8_t> datagram);

  // ---- Lane wiring, before the loop runs ----
  void set_lane_notify(int64_t lane, int64_t fd);
  void set_ws_pool_notify(int64_t index, int64_t fd);
  int64_t _notify_fd_for(std::string_view url) const;
  // Tells the executor task behind a stream (control URL `url`) that its
  // client is gone; in place when the executor runs on this thread.
  void tell_executor_gone(int64_t slot, const std::string& url);
  // The decimal field after the (n+1)-th "/" of a control URL; -1 when the
  // URL has fewer slashes, that slash ends it, or a non-digit comes first.
  static int64_t _parse_url_number(std::string_view url, int64_t n);

  // The loop this handler served has ended: its worker threads stop
  // waiting for room on channels nobody reads now, and publications not
  // passed on are told. Words for the workers stay, for their stop.
  void loop_ended();

  // Completes every application's lifespan, last mount first.
  void shutdown_apps() noexcept;

  // The health answer as the handler would give it now.
  HTTPResponse health_response() const;

  // ---- Fields, in the record's order ----
  std::vector<std::unique_ptr<app::WSGIApp>> apps;
  std::vector<std::string> prefixes;
  std::vector<StaticFiles> statics;
  SSERegistry sse_registry;
  SSERegistry ws_registry;
  bool realtime = false;
  std::string health_path;
  int64_t thread_index = -1;
  std::vector<uint8_t> close_after_drain;
  std::vector<int64_t> stream_id;
  int64_t stream_fd = -1;
  int64_t current_mount = -1;
  int64_t default_notify_fd = -1;
  bool local_routes_first_flag = true;
  int64_t lane = -1;
  std::vector<int64_t> ws_pool_notify_fds;
  std::vector<int64_t> ws_lane;
  int64_t hold_fd = -1;
  std::vector<uint8_t> claim_lost;
  vintra_http::offload::OffloadPool* offload_pool = nullptr;
  DirectJobHook direct_job_hook;
  std::vector<int64_t> lane_notify_fds;
  std::vector<int64_t> ws_in_charged;
  std::vector<int64_t> ws_in_acked;
  // Per slot: parked messages back to back, [opcode u8][n u32 LE][payload].
  std::vector<std::vector<uint8_t>> ws_parked;
  int64_t parked_slots = 0;
  std::vector<int64_t> ws_resumes;
  // Per slot: the mount whose view made the slot's WebSocket hold on this
  // handler; its application receives the slot's messages. -1 = none.
  std::vector<int64_t> ws_mount;
  // Held slots that lost their claim and are to be closed by the loop.
  std::vector<int64_t> slot_ends;
  // Lent by the loop while it hands over frames; nullptr otherwise.
  vintra_http::service::HeldFlusher* held_flusher = nullptr;
  // What goes to the worker channels and must not be lost while one is
  // full: publications for the executor lanes, and the words that end a
  // task's wait (a client gone, a close code, a slot-closed ack).
  ChannelOutbox outbox;

 private:
  bool slot_in_tables(int64_t slot) const {
    return slot >= 0 && slot < static_cast<int64_t>(close_after_drain.size());
  }
  // Control frames and publications, called by sse_peer_frame.
  void apply_control_frame(std::string_view channel, int64_t id, std::string_view payload);
  void deliver_publication(std::string_view channel, int64_t id, std::string_view payload);
  // A publication a held slot refused for its cap: sent on after the loop
  // flushed the slot, or the hold ends. True when the slot took it.
  bool retry_after_flush(SSERegistry& reg, int64_t slot, int64_t id, std::string_view frame);
  // Empties a slot's parked messages without resuming it.
  void drop_parked(int64_t slot);
};

}  // namespace qv_wsgi::handler
