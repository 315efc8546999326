#pragma once
// The one interface through which an event loop reaches the application side.
// Every operation runs on the loop's thread. The service outlives the loop;
// the loop never destroys it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace vintra_http::service {

using http::request::HTTPRequest;
using http::response::HTTPResponse;

// Lent by the loop to its service while it hands over a batch of frames, so
// that a burst reaches a held client's socket between frames instead of
// piling up in the slot's queue.
class HeldFlusher {
 public:
  // Sends what the service queued for a held slot. Returns the bytes the
  // loop still holds that the client has not taken, or -1 when the slot
  // cannot be flushed now. Never closes the connection.
  virtual int64_t flush_held(int64_t slot) = 0;

 protected:
  ~HeldFlusher() = default;
};

class HTTPService {
 public:
  virtual ~HTTPService() = default;

  // Whether the loop asks serve_local before anything else. No side effect.
  virtual bool local_routes_first() { return false; }

  // A local answer (static file, health path, ...) or none. May throw; the
  // loop counts a throw as none.
  virtual std::optional<HTTPResponse> serve_local(const HTTPRequest&) { return std::nullopt; }

  // True when the service has taken the parked request of `slot` itself.
  virtual bool direct_job(int64_t /*slot*/) { return false; }

  // Runs the request to completion. May throw; the loop then answers 500.
  virtual HTTPResponse func(const HTTPRequest& request) = 0;

  // Last look at every answer produced on the loop thread (not /__metrics).
  virtual HTTPResponse after_response(std::string_view /*method*/, std::string_view /*path*/,
                                      HTTPResponse response) {
    return response;
  }

  // The flusher valid until the next call (nullptr: none).
  virtual void lend_held_flusher(HeldFlusher* /*flusher*/) {}

  // `count` publications were dropped for this loop's bus lane `lane` (it
  // was full) since the last call; a held stream may have missed them.
  virtual void bus_publications_lost(int64_t /*lane*/, int64_t /*count*/) {}

  // One bus frame, borrowed for the call only.
  virtual void sse_peer_frame(std::string_view /*channel*/, int64_t /*event_id*/,
                              std::string_view /*payload*/) {}

  // One complete inbound WebSocket message; false parks it and the loop stops
  // reading the slot until take_ws_resumes names it.
  virtual bool ws_message_take(int64_t /*slot*/, int64_t /*opcode*/,
                               std::vector<uint8_t> /*payload*/) {
    return true;
  }

  // The held WebSocket closed from the client's side, or broke the
  // protocol, with this close code; called before the slot closes.
  virtual void ws_peer_closed(int64_t /*slot*/, int64_t /*code*/) {}

  // Every byte queued for a held slot, removed from the queue.
  virtual std::vector<uint8_t> sse_drain_slot(int64_t /*slot*/) { return {}; }

  // Whether a registry still streams the slot. No side effect.
  virtual bool is_slot_streaming(int64_t /*slot*/) { return false; }

  // Slots whose parked WebSocket messages have all been taken since the last call.
  virtual std::vector<int64_t> take_ws_resumes() { return {}; }

  // Held slots whose connection is to end now, without waiting for their
  // output: a client that stopped reading while its outbox filled up.
  virtual std::vector<int64_t> take_slot_ends() { return {}; }

  // Worker channels on which the service has datagrams waiting for room,
  // named once each since the last call. The loop watches each one and
  // calls channel_room when it can take more; the service never blocks.
  virtual std::vector<int64_t> take_channels_waiting() { return {}; }

  // A channel named by take_channels_waiting has room (or its watch could
  // not be set up, and the loop asks again on its next pass).
  virtual void channel_room(int64_t /*fd*/) {}

  // Whether the service has datagrams waiting for this channel that must
  // reach its reader before anything the loop sends there now (the word
  // that a slot's client left must precede the job of its next client).
  // While it has, the loop sends that channel nothing and watches it for
  // room as it does for take_channels_waiting. No side effect.
  virtual bool words_waiting(int64_t /*fd*/) { return false; }

  // Bus publications the service could not pass on to its executor lanes
  // (too far behind, or gone), since start.
  virtual int64_t bus_forwards_dropped() { return 0; }

  // A held SSE or WebSocket slot is closing.
  virtual void sse_slot_disconnected(int64_t /*slot*/) {}

  // The client of a request an executor lane holds closed its connection;
  // the application may be waiting to hear of it. The slot stays with the
  // lane until its completion arrives.
  virtual void request_client_gone(int64_t /*slot*/, int64_t /*lane*/) {}
};

}  // namespace vintra_http::service
