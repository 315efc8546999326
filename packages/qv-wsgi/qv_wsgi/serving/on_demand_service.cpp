#include "qv_wsgi/serving/on_demand_service.hpp"

#include "qv_wsgi/bridge/capi.hpp"

namespace qv_wsgi::threaded {

using capi::AttachedThreadState;

bool OnDemandService::direct_job(int64_t slot) {
  if (!h_.direct_job_hook) return false;
  AttachedThreadState attached;
  return h_.direct_job(slot);
}

handler::HTTPResponse OnDemandService::func(const handler::HTTPRequest& request) {
  AttachedThreadState attached;
  return h_.func(request);
}

// Only a replay of parked WebSocket messages can reach an application here.
void OnDemandService::sse_peer_frame(std::string_view channel, int64_t event_id, std::string_view payload) {
  if (h_.parked_slots < 1) {
    h_.sse_peer_frame(channel, event_id, payload);
    return;
  }
  AttachedThreadState attached;
  h_.sse_peer_frame(channel, event_id, payload);
}

// A message for a pool lane or an executor is a datagram: no Python, so
// the loop does not take the interpreter from the thread that runs it.
bool OnDemandService::ws_message_take(int64_t slot, int64_t opcode, std::vector<uint8_t> payload) {
  if (!h_.ws_message_runs_here(slot)) return h_.ws_message_take(slot, opcode, std::move(payload));
  AttachedThreadState attached;
  return h_.ws_message_take(slot, opcode, std::move(payload));
}

std::vector<int64_t> OnDemandService::take_ws_resumes() {
  if (h_.parked_slots < 1) return h_.take_ws_resumes();
  AttachedThreadState attached;
  return h_.take_ws_resumes();
}

// The application's disconnect hook runs only in the inverted mode.
void OnDemandService::sse_slot_disconnected(int64_t slot) {
  if (!h_.direct_job_hook) {
    h_.sse_slot_disconnected(slot);
    return;
  }
  AttachedThreadState attached;
  h_.sse_slot_disconnected(slot);
}

void OnDemandService::request_client_gone(int64_t slot, int64_t lane) {
  if (!h_.direct_job_hook) {
    h_.request_client_gone(slot, lane);
    return;
  }
  AttachedThreadState attached;
  h_.request_client_gone(slot, lane);
}

}  // namespace qv_wsgi::threaded
