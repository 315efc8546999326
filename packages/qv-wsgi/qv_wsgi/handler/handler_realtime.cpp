// The realtime half of WSGIHandler: the qv-hold contract, the interpreter of
// control frames and publications the loop reads from its bus lane and
// stream channel, the drain of held slots and their clean-up on close.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "qv_core/out.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "qv_wsgi/handler/hold.hpp"
#include "vintra_http/offload/pool.hpp"
#include "vintra_http/websocket.hpp"

namespace qv_wsgi::handler {

namespace {

void remove_all(vintra_http::header::Headers& headers, std::string_view name) {
  while (headers.contains(name)) headers.pop(name);
}

std::string pid_text() { return std::to_string(static_cast<int64_t>(::getpid())); }

}  // namespace

HTTPResponse WSGIHandler::apply_hold(const HTTPRequest& request, HTTPResponse response) {
  auto hold_value = response.headers.get("qv-hold");
  if (!hold_value) return response;
  const bool is_stream = response.headers.value_equals_ignore_case("qv-hold", "stream");
  const bool is_ws = response.headers.value_equals_ignore_case("qv-hold", "websocket");
  std::string channel;
  if (auto c = response.headers.get("qv-channel")) channel = c->to_string();
  remove_all(response.headers, "qv-hold");
  remove_all(response.headers, "qv-channel");
  if (response.status_code != 200 || channel.empty()) return response;
  const int64_t slot = request.slot;
  // A HEAD gets the head its GET would get and nothing after it: were it
  // held, the events sent after its head would read as the start of the
  // client's next response.
  const bool head = request.method == "HEAD";

  if (is_ws) {
    // The application's own answer is only the approval: none of it is sent.
    if (slot < 0) return hold::conflict_response();
    if (head) return hold::upgrade_required_response();
    std::optional<HTTPResponse> upgrade = vintra_http::websocket::websocket_upgrade(request);
    if (!upgrade) return hold::upgrade_required_response();
    if (upgrade->status_code != 101) return std::move(*upgrade);
    upgrade->headers.set("x-worker", pid_text());
    const int64_t last_id = hold::request_last_event_id(request);
    if (hold_fd < 0) {
      ws_registry.subscribe(slot, channel, last_id);
      if (slot_in_tables(slot)) {
        const auto s = static_cast<size_t>(slot);
        claim_lost[s] = 0;
        stream_id[s] = -2;
        // Made here: its messages go to this mount, on no pool lane.
        ws_lane[s] = -2;
        ws_mount[s] = current_mount;
      }
      return std::move(*upgrade);
    }
    if (!_send_hold_frame(hold_fd, slot, last_id, channel, 'H', lane)) return hold::hold_unavailable_response();
    return std::move(*upgrade);
  }

  if (is_stream) {
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    response.headers.set("x-accel-buffering", "no");
    if (slot < 0) return hold::conflict_response();
    if (head) {
      // No length, as the stream's own head has none; the connection goes
      // on to its next request.
      remove_all(response.headers, "content-length");
      response.headers.set("x-worker", pid_text());
      return response;
    }
    if (response.body.empty() && response.held.empty() && response.file_fd < 0) {
      constexpr std::string_view open = ": open\n\n";
      response.body.assign(open.begin(), open.end());
    }
    response.streamed = true;
    const int64_t last_id = hold::request_last_event_id(request);
    if (hold_fd < 0) {
      sse_registry.subscribe(slot, channel, last_id);
      if (slot_in_tables(slot)) {
        claim_lost[static_cast<size_t>(slot)] = 0;
        stream_id[static_cast<size_t>(slot)] = -2;
      }
    } else if (!_send_hold_frame(hold_fd, slot, last_id, channel, 'h', lane)) {
      return hold::hold_unavailable_response();
    }
    response.headers.set("x-worker", pid_text());
    return response;
  }
  return response;
}

bool WSGIHandler::_claim_lost(int64_t slot, std::string_view what) {
  if (!slot_in_tables(slot) || claim_lost[static_cast<size_t>(slot)] == 1) return false;
  claim_lost[static_cast<size_t>(slot)] = 1;
  std::string line = "qvserve: slot " + std::to_string(slot) + "'s outbox refused a ";
  line += what;
  line +=
      " (backpressure at 65536 bytes pending) \xE2\x80\x94 ending this connection rather than dropping bytes the "
      "client cannot know are missing";
  qv_core::print_line(line);
  return true;
}

void WSGIHandler::sse_peer_frame(std::string_view channel, int64_t id, std::string_view payload) {
  if (hold::is_control_url(channel)) {
    apply_control_frame(channel, id, payload);
  } else {
    deliver_publication(channel, id, payload);
  }
}

void WSGIHandler::apply_control_frame(std::string_view channel, int64_t id, std::string_view payload) {
  const int64_t slot = _parse_url_number(channel, 0);
  if (slot < 0) return;
  const bool tables = slot_in_tables(slot);
  const auto s = static_cast<size_t>(slot);
  const bool id_matches = tables && stream_id[s] == id;
  // Once a stream lost its claim, none of its later frames is queued: the
  // client must see its bytes end, never a hole followed by more.
  const bool lost = tables && claim_lost[s] == 1;
  switch (channel[1]) {
    case 'P':
    case 'b':
      // A new stream starts with nothing an earlier holder of the slot left.
      sse_registry.unsubscribe(slot);
      ws_registry.unsubscribe(slot);
      sse_registry.subscribe(slot, channel, -1);
      if (tables) {
        close_after_drain[s] = 0;
        claim_lost[s] = 0;
        stream_id[s] = id;
      }
      break;
    case 's':
      if (!sse_registry.is_slot_streaming(slot) || !id_matches || lost) break;
      // Frames are read on the loop thread: the abort is recorded for the
      // loop's pass rather than sent on a channel only the loop drains.
      if (!sse_registry.queue_frame(slot, -1, payload) && _claim_lost(slot, "response chunk") &&
          offload_pool != nullptr) {
        offload_pool->abort_on_loop(slot, id);
      }
      break;
    case 'e':
      if (!id_matches) break;
      if (sse_registry.has_pending(slot)) {
        close_after_drain[s] = 1;
      } else {
        sse_registry.unsubscribe(slot);
      }
      break;
    case 'h':
      sse_registry.subscribe(slot, payload, id);
      if (tables) {
        claim_lost[s] = 0;
        stream_id[s] = -2;
      }
      break;
    case 'H':
      ws_registry.subscribe(slot, payload, id);
      if (tables) {
        ws_lane[s] = _parse_url_number(channel, 1);
        ws_mount[s] = -1;
        claim_lost[s] = 0;
        stream_id[s] = -2;
      }
      break;
    case 'B':
      sse_registry.unsubscribe(slot);
      ws_registry.unsubscribe(slot);
      ws_registry.subscribe(slot, channel, -1);
      if (tables) {
        close_after_drain[s] = 0;
        claim_lost[s] = 0;
        stream_id[s] = id;
        ws_lane[s] = -2;
        ws_in_charged[s] = 0;
        ws_in_acked[s] = 0;
        drop_parked(slot);
      }
      break;
    case 'w':
      if (!ws_registry.is_slot_streaming(slot) || !id_matches || lost) break;
      if (!ws_registry.queue_frame(slot, -1, payload) && _claim_lost(slot, "websocket frame")) {
        close_after_drain[s] = 1;
        // The socket is cut once its queue drains, and the registry forgets
        // the slot then: the socket's task learns now that its client is gone.
        tell_executor_gone(slot, ws_registry.filter_url(slot));
      }
      break;
    case 'x':
      if (!id_matches) break;
      if (ws_registry.has_pending(slot)) {
        close_after_drain[s] = 1;
      } else {
        ws_registry.unsubscribe(slot);
      }
      break;
    case 'r': {
      if (!id_matches || payload.size() < 8) break;
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(payload[static_cast<size_t>(i)])) << (8 * i);
      const int64_t total = std::min(static_cast<int64_t>(v), ws_in_charged[s]);
      ws_in_acked[s] = std::max(ws_in_acked[s], total);
      _ws_drain_parked(slot);
      break;
    }
    default:
      break;
  }
}

void WSGIHandler::deliver_publication(std::string_view channel, int64_t id, std::string_view payload) {
  if (default_notify_fd >= 0) {
    std::vector<uint8_t> tag = encode_bus_frame_tag(id, channel, payload);
    if (lane_notify_fds.empty()) {
      outbox.publish(default_notify_fd, 0, std::move(tag));
    } else {
      for (size_t lane = 0; lane < lane_notify_fds.size(); ++lane) {
        if (lane_notify_fds[lane] >= 0) outbox.publish(lane_notify_fds[lane], static_cast<int64_t>(lane), tag);
      }
    }
  }
  std::vector<int64_t> over_cap;
  sse_registry.notify_frame(channel, id, payload, over_cap);
  for (int64_t slot : over_cap) {
    // A held stream that cannot take the next event ends; skipping the event
    // would leave a hole the client cannot see.
    if (stream_id.empty() || !slot_in_tables(slot) || stream_id[static_cast<size_t>(slot)] != -2) continue;
    if (retry_after_flush(sse_registry, slot, id, payload)) continue;
    _claim_lost(slot, "response chunk");
    sse_registry.unsubscribe(slot);
    slot_ends.push_back(slot);
  }
  if (!ws_registry.has_follower(channel)) return;
  const std::string data = hold::sse_data_text(payload);
  // A compliant client must fail the connection on a text frame that is not
  // UTF-8, so such data goes out as a binary message.
  const int64_t opcode = vintra_http::websocket::is_valid_utf8(data) ? 1 : 2;
  const auto frame = vintra_http::websocket::encode_ws_frame(opcode, data);
  over_cap.clear();
  const std::string_view frame_text(reinterpret_cast<const char*>(frame.data()), frame.size());
  ws_registry.notify_frame(channel, id, frame_text, over_cap);
  for (int64_t slot : over_cap) {
    if (!slot_in_tables(slot) || stream_id[static_cast<size_t>(slot)] != -2) continue;
    if (retry_after_flush(ws_registry, slot, id, frame_text)) continue;
    _claim_lost(slot, "websocket frame");
    ws_registry.unsubscribe(slot);
    slot_ends.push_back(slot);
  }
}

bool WSGIHandler::retry_after_flush(SSERegistry& reg, int64_t slot, int64_t id, std::string_view frame) {
  if (held_flusher == nullptr) return false;
  const int64_t unsent = held_flusher->flush_held(slot);
  return unsent >= 0 && reg.queue_frame(slot, id, frame, static_cast<size_t>(unsent));
}

void WSGIHandler::bus_publications_lost(int64_t lane, int64_t count) {
  int64_t ended = 0;
  for (SSERegistry* reg : {&sse_registry, &ws_registry}) {
    for (int64_t slot = 0; slot < reg->capacity(); ++slot) {
      if (!reg->is_slot_streaming(slot) || !slot_in_tables(slot) || stream_id[static_cast<size_t>(slot)] != -2)
        continue;
      reg->unsubscribe(slot);
      slot_ends.push_back(slot);
      ++ended;
    }
  }
  qv_core::print_line("qvserve: bus lane " + std::to_string(lane) + " dropped " + std::to_string(count) +
                      " publication" + (count == 1 ? "" : "s") +
                      " (the lane was full: its worker was stopped or behind) \xE2\x80\x94 ending " +
                      std::to_string(ended) + " held stream" + (ended == 1 ? "" : "s") +
                      " that may have missed them, so their clients reconnect");
}

std::vector<uint8_t> WSGIHandler::sse_drain_slot(int64_t slot) {
  SSERegistry& reg = ws_registry.is_slot_streaming(slot) ? ws_registry : sse_registry;
  std::vector<uint8_t> bytes = reg.drain_bytes(slot);
  if (slot_in_tables(slot) && close_after_drain[static_cast<size_t>(slot)] != 0 && !reg.has_pending(slot)) {
    reg.unsubscribe(slot);
    close_after_drain[static_cast<size_t>(slot)] = 0;
  }
  return bytes;
}

void WSGIHandler::sse_slot_disconnected(int64_t slot) {
  const bool tables = slot_in_tables(slot);
  const bool in_sse = sse_registry.is_slot_streaming(slot);
  std::string url = sse_registry.filter_url(slot);
  if (url.empty()) url = ws_registry.filter_url(slot);
  // Only an executor's stream or socket is registered under a control URL
  // (a pool thread's hears through its ack channel, below): the close of a
  // WSGI view's hold is no task's to hear.
  const bool notify = default_notify_fd >= 0 && hold::is_control_url(url);
  const int64_t ack_fd =
      in_sse && hold::is_control_url(url) && url[1] == 'P' ? _parse_url_number(url, 2) : -1;
  sse_registry.unsubscribe(slot);
  ws_registry.unsubscribe(slot);
  if (tables) {
    const auto s = static_cast<size_t>(slot);
    ws_lane[s] = -2;
    ws_mount[s] = -1;
    close_after_drain[s] = 0;
    stream_id[s] = 0;
    claim_lost[s] = 0;
    ws_in_charged[s] = 0;
    ws_in_acked[s] = 0;
    drop_parked(slot);
  }
  if (ack_fd >= 0) {
    // The streaming thread may be waiting for its window: only this ends it.
    outbox.word(ack_fd, encode_stream_ack(slot, -1));
    return;
  }
  if (!notify) return;
  tell_executor_gone(slot, url);
}

void WSGIHandler::request_client_gone(int64_t slot, int64_t lane) {
  if (default_notify_fd < 0) return;
  if (direct_job_hook) {
    tell_executor_gone(slot, {});
    return;
  }
  const bool own = lane >= 0 && lane < static_cast<int64_t>(lane_notify_fds.size()) &&
                   lane_notify_fds[static_cast<size_t>(lane)] >= 0;
  outbox.word(own ? lane_notify_fds[static_cast<size_t>(lane)] : default_notify_fd, encode_disconnect_tag(slot));
}

void WSGIHandler::tell_executor_gone(int64_t slot, const std::string& url) {
  if (default_notify_fd < 0) return;
  if (direct_job_hook) {
    try {
      apps.front()->bridge.exec_on_disconnect(slot);
    } catch (const std::exception& e) {
      qv_core::print_line(std::string("inverted executor: disconnect notify raised: ") + e.what());
    }
    return;
  }
  outbox.word(_notify_fd_for(url), encode_disconnect_tag(slot));
}

std::vector<int64_t> WSGIHandler::take_slot_ends() { return std::exchange(slot_ends, {}); }

void WSGIHandler::drop_parked(int64_t slot) {
  if (slot < 0 || slot >= static_cast<int64_t>(ws_parked.size())) return;
  auto& parked = ws_parked[static_cast<size_t>(slot)];
  if (parked.empty()) return;
  std::vector<uint8_t>().swap(parked);
  --parked_slots;
}

}  // namespace qv_wsgi::handler
