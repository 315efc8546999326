#pragma once
// One single-threaded event loop: accept, read, dispatch, write, keep-alive,
// pipelining, time-outs, shutdown drain. It waits on a kqueue-shaped backend
// and reaches the application only through an HTTPService.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vintra_http/broadcast.hpp"
#include "vintra_http/c/socket.hpp"
#include "vintra_http/event_loop_backend.hpp"
#include "vintra_http/http/response.hpp"
#include "vintra_http/metrics.hpp"
#include "vintra_http/offload.hpp"
#include "vintra_http/offload/waiting.hpp"
#include "vintra_http/server.hpp"
#include "vintra_http/server_config.hpp"
#include "vintra_http/service.hpp"
#include "vintra_http/websocket.hpp"

namespace vintra_http::event_loop {

using Backend = event_loop_backend::EventLoopBackend;
using Bytes = server::Bytes;
using service::HTTPService;
using http::response::HTTPResponse;

enum ConnState : int64_t {
  READING_HEADERS = 0,
  READING_BODY = 1,
  DISPATCHED = 2,
  WRITING = 3,
  SSE_HELD = 5,
  WEBSOCKET = 6,
  // The last response is out and the write side shut: request bytes still
  // arriving are read and dropped until the client closes or time is up.
  LINGERING = 7,
};

// Identifiers of the loop's own one-shot millisecond timers. A per-descriptor
// timer is its base plus the descriptor, within TIMER_RANGE of the base.
inline constexpr uint64_t TIMER_RANGE = 0x100000;
inline constexpr uint64_t BODY_TIMER_BASE = 0x200000;       // + descriptor
inline constexpr uint64_t HEARTBEAT_TIMER_BASE = 0x400000;  // + descriptor
inline constexpr uint64_t TICK_TIMER_IDENT = HEARTBEAT_TIMER_BASE + TIMER_RANGE;

// All state of one loop. Per-slot lists are indexed by slot and never change
// length; fd_to_slot is indexed by descriptor and only grows.
struct LoopState {
  LoopState(const server_config::ServerConfig& config, offload::OffloadPool* pool);
  // Takes back from the process-wide count what this loop last reported.
  ~LoopState();
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  offload::OffloadLoopState offload;
  int64_t completion_fd = -1;
  int64_t max_connections;
  server::ProvisionPool provision_pool;
  std::vector<int64_t> slot_fd;
  std::vector<Bytes> outbox;
  std::vector<int64_t> bytes_sent;
  std::vector<int64_t> request_start_ns;
  std::vector<uint8_t> is_sse;
  std::vector<uint8_t> is_ws;
  std::vector<uint8_t> read_registered;
  std::vector<int64_t> idle_deadline_ns;
  // When the slot's pending write last moved (a send took bytes, or the
  // socket's queue of unsent bytes changed), and that queue's size then;
  // judged only while WRITING.
  std::vector<int64_t> write_moved_ns;
  std::vector<int64_t> write_queued;
  std::vector<websocket::WSState> ws_states;
  // Connections kept alive between requests, in the order they became idle
  // (one list: lane 0). When every slot is taken, a new connection takes the
  // place of the first of them that is still idle. A slot that has begun its
  // next request stays in place until the list reaches it, and goes to the
  // tail when it is idle again.
  offload::WaitingList idle_slots;
  std::vector<int64_t> fd_to_slot;
  int64_t active = 0;
  metrics::ServerMetrics server_metrics;
  int64_t last_sweep_ns = 0;
  int64_t date_second = 0;
  std::string date_header;
  int64_t listen_fd = -1;
  server_config::ServerConfig config;
  std::string address;
  bool keep_alive = true;
  int64_t shutdown_fd = -1;
  int64_t bus_fd = -1;
  int64_t stream_fd = -1;
  // The bus lane's shared count of publications dropped for it, and the
  // value the service was last told about.
  broadcast::LaneDrops lane_drops;
  int64_t drops_seen = 0;
  // Channels the service waits on for room, watched by one-shot write
  // interest; and those whose watch did not take, offered room next pass.
  std::vector<int64_t> service_watched;
  std::vector<int64_t> service_unwatched;

  // An accept batch ended before the listener said EAGAIN (descriptors ran
  // out, or every slot was busy, or a client taken waits for a slot): with
  // an edge-triggered listener nobody else would pick those connections up.
  // Tried again after every pass.
  bool accept_pending = false;
  // A client accepted for the place of an idle connection that, once the
  // client was in hand, was idle no more (a next request had come). It
  // waits for the next slot to free, as it would have in the listen queue.
  std::optional<c::socket::AcceptedPeer> taken_unplaced;
  // A connection was closed to free a descriptor for a waiting client, and
  // no accept has used one since (another worker, or another part of this
  // process, may have taken the client or the descriptor): no other is
  // closed for a descriptor until an accept has used one.
  bool descriptor_freed = false;
  // A stop has been seen: nothing more is accepted and no new request is
  // read; the drain itself runs from drain_start_ns.
  bool draining = false;
  // When the loop last knew whether a stop had come in (the end of its
  // wait, or a look at the shutdown pipe since).
  int64_t stop_looked_ns = 0;
  // Large buffers were given back since the last trim of the heap.
  bool trim_wanted = false;
  int64_t last_trim_ns = 0;
  int64_t drain_start_ns = 0;
  // The unsent response bytes this loop last added to the process's count.
  int64_t unsent_reported = 0;
  // The connection whose last send was marked "more follows" (a pipelined
  // request waited behind its response); -1 when none. Its bytes are pushed
  // out by the next plain send or, at the latest, when the pipelined run
  // ends.
  int64_t held_back_fd = -1;
};

// Runs one loop on the calling thread until the shutdown descriptor becomes
// readable and the drain is over. Throws utils::Error with the message of
// the failure that ended the loop.
void run_event_loop(int64_t listen_fd, HTTPService& service, Backend& backend,
                    const server_config::ServerConfig& config, const std::string& address,
                    bool keep_alive, int64_t shutdown_fd, int64_t bus_fd,
                    offload::OffloadPool* offload_pool, int64_t stream_fd);

// Registrations and state; prints the start line. Throws on a listener that
// cannot be made non-blocking or registered.
std::unique_ptr<LoopState> prepare_loop(int64_t listen_fd, Backend& backend,
                                        const server_config::ServerConfig& config,
                                        const std::string& address, bool keep_alive,
                                        int64_t shutdown_fd, int64_t bus_fd,
                                        offload::OffloadPool* offload_pool, int64_t stream_fd);

// Handles the first n records of the backend's event buffer and the
// after-events phase; true when the shutdown pipe became readable.
bool _run_pass(HTTPService& service, Backend& backend, LoopState& state, int64_t n);

// The drain after a pass returned stop.
void _run_shutdown(HTTPService& service, Backend& backend, LoopState& state);

// The same drain in steps, for a loop driven from outside (the inverted
// mode), whose caller keeps other work running between the waits: begin
// stops accepting; each step waits at most `timeout_ms` and is true once
// nothing is in flight or the drain's time is up; finish ends it.
void _shutdown_begin(HTTPService& service, Backend& backend, LoopState& state);
bool _shutdown_step(HTTPService& service, Backend& backend, LoopState& state, int64_t timeout_ms);
void _shutdown_finish(HTTPService& service, Backend& backend, LoopState& state);

// Closes every connection still open once the drain has returned.
void _close_remaining(HTTPService& service, Backend& backend, LoopState& state);

// Connection operations the loop's phase files hand a connection over with;
// the tests and the read fuzz target drive them directly.
void _close_slot(Backend& backend, HTTPService& service, LoopState& state, int64_t slot, int64_t fd);
void _close_between_requests(Backend& backend, HTTPService& service, LoopState& state, int64_t count);
void _handle_read_headers(Backend& backend, HTTPService& service, LoopState& state, int64_t slot,
                          int64_t fd);
void _drain_pipelined(Backend& backend, HTTPService& service, LoopState& state, int64_t slot,
                      int64_t fd);
void _process_request(Backend& backend, int64_t slot, int64_t fd, HTTPService& service,
                      LoopState& state);
void _finish_response(Backend& backend, int64_t slot, int64_t fd, HTTPService& service,
                      LoopState& state, HTTPResponse response);
int64_t _pump_body_fd(server::ConnectionProvision& provision, int64_t fd);
void _after_send(Backend& backend, int64_t slot, int64_t fd, HTTPService& service, LoopState& state);


// Finishes every slot a worker completed and applies every abort record
// waiting on the completion channel.
void _service_completions(Backend& backend, HTTPService& service, LoopState& state);

// Finishes one parked slot with the response its worker stored; a stale
// completion (slot not parked) does nothing.
void _complete_one(Backend& backend, HTTPService& service, LoopState& state, int64_t slot);

int64_t monotonic_ns();

}  // namespace vintra_http::event_loop
