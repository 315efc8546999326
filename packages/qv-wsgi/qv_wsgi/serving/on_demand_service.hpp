#pragma once
// The loop's view of a handler when the loop thread does not hold the
// interpreter between waits (DetachingBackend in OnDemand mode): every
// operation that may run Python attaches for its length; the rest (static
// files, the health path, drains, frames without parked messages) runs
// without it, so the loop's own answers do not wait for busy Python threads.
#include "qv_wsgi/handler/handler.hpp"

namespace qv_wsgi::threaded {

class OnDemandService final : public vintra_http::service::HTTPService {
 public:
  explicit OnDemandService(handler::WSGIHandler& inner) : h_(inner) {}

  bool local_routes_first() override { return h_.local_routes_first(); }
  std::optional<handler::HTTPResponse> serve_local(const handler::HTTPRequest& request) override {
    return h_.serve_local(request);
  }
  bool direct_job(int64_t slot) override;
  handler::HTTPResponse func(const handler::HTTPRequest& request) override;
  handler::HTTPResponse after_response(std::string_view method, std::string_view path,
                                       handler::HTTPResponse response) override {
    return h_.after_response(method, path, std::move(response));
  }
  void lend_held_flusher(vintra_http::service::HeldFlusher* flusher) override { h_.lend_held_flusher(flusher); }
  void sse_peer_frame(std::string_view channel, int64_t event_id, std::string_view payload) override;
  void bus_publications_lost(int64_t lane, int64_t count) override { h_.bus_publications_lost(lane, count); }
  bool ws_message_take(int64_t slot, int64_t opcode, std::vector<uint8_t> payload) override;
  // Only a datagram to the executor: no Python.
  void ws_peer_closed(int64_t slot, int64_t code) override { h_.ws_peer_closed(slot, code); }
  std::vector<uint8_t> sse_drain_slot(int64_t slot) override { return h_.sse_drain_slot(slot); }
  bool is_slot_streaming(int64_t slot) override { return h_.is_slot_streaming(slot); }
  std::vector<int64_t> take_ws_resumes() override;
  std::vector<int64_t> take_slot_ends() override { return h_.take_slot_ends(); }
  std::vector<int64_t> take_channels_waiting() override { return h_.take_channels_waiting(); }
  void channel_room(int64_t fd) override { h_.channel_room(fd); }
  bool words_waiting(int64_t fd) override { return h_.words_waiting(fd); }
  int64_t bus_forwards_dropped() override { return h_.bus_forwards_dropped(); }
  void sse_slot_disconnected(int64_t slot) override;
  void request_client_gone(int64_t slot, int64_t lane) override;

 private:
  handler::WSGIHandler& h_;
};

}  // namespace qv_wsgi::threaded
