// Inbound WebSocket messages of held sockets: where each one goes (a
// blocking-pool lane, an ASGI executor, or the application on the loop
// thread), and the parking that pauses a socket while its message cannot go.
#include <algorithm>
#include <exception>
#include <string>

#include "qv_core/out.hpp"
#include "qv_wsgi/handler/handler.hpp"
#include "qv_wsgi/handler/handler_datagrams.hpp"
#include "qv_wsgi/handler/hold.hpp"

namespace qv_wsgi::handler {

namespace {

constexpr int kMessageAttempts = 64;
constexpr size_t kParkHead = 5;  // opcode, then the payload length as u32 LE
// A message larger than one executor datagram travels in pieces of this
// size (cost 32768, so two fit the inbound window); the opcode byte of
// every piece but the last carries kWsPieceMore, later pieces opcode 0.
constexpr size_t kWsExecPiece = 32758;
constexpr int64_t kWsPieceMore = 0x80;
// A client's close reaches an executor as a message of this opcode whose
// payload is the close code, high byte first.
constexpr int64_t kWsOpClose = 8;

}  // namespace

bool WSGIHandler::ws_message_take(int64_t slot, int64_t opcode, std::vector<uint8_t> payload) {
  if (payload.size() + 10 > kWsDatagramMax && ws_held_by_executor(slot) &&
      !(slot_in_tables(slot) && ws_lane[static_cast<size_t>(slot)] != -2)) {
    // Larger than one datagram to the executor: pieces, each flagged while
    // more follow, that the module joins again. Once one piece parks, the
    // rest park behind it.
    bool all_went = true;
    const std::span<const uint8_t> whole(payload);
    for (size_t at = 0; at < whole.size(); at += kWsExecPiece) {
      const size_t n = std::min(kWsExecPiece, whole.size() - at);
      const bool last = at + n == whole.size();
      const int64_t op = (at == 0 ? opcode : 0) | (last ? 0 : kWsPieceMore);
      if (!_ws_take_one(slot, op, whole.subspan(at, n))) all_went = false;
    }
    return all_went;
  }
  return _ws_take_one(slot, opcode, payload);
}

void WSGIHandler::ws_peer_closed(int64_t slot, int64_t code) {
  // Only an executor's socket task waits for a close code; it goes now,
  // ahead of messages parked for a slot that is closing anyway, and waits
  // for room rather than being lost to a channel full of publications.
  if (!ws_held_by_executor(slot)) return;
  if (slot_in_tables(slot) && ws_lane[static_cast<size_t>(slot)] != -2) return;
  const uint8_t payload[2] = {static_cast<uint8_t>((code >> 8) & 0xFF), static_cast<uint8_t>(code & 0xFF)};
  outbox.word(_notify_fd_for(ws_registry.filter_url(slot)), encode_ws_message_exec(slot, kWsOpClose, payload));
}

bool WSGIHandler::ws_message_runs_here(int64_t slot) {
  if (slot_in_tables(slot) && ws_lane[static_cast<size_t>(slot)] != -2) return false;
  return !ws_held_by_executor(slot);
}

// A WSGI hold subscribes under its channel's name, an executor's socket
// under its control URL; that an executor lane exists says nothing of
// which side made the slot's hold.
bool WSGIHandler::ws_held_by_executor(int64_t slot) const {
  return default_notify_fd >= 0 && ws_registry.is_slot_streaming(slot) &&
         hold::is_control_url(ws_registry.filter_url(slot));
}

bool WSGIHandler::_ws_take_one(int64_t slot, int64_t opcode, std::span<const uint8_t> payload) {
  if (slot < 0 || slot >= static_cast<int64_t>(ws_parked.size())) {
    (void)_ws_forward(slot, opcode, payload);
    return true;
  }
  if (!ws_parked[static_cast<size_t>(slot)].empty()) {
    // Behind older messages, even when this one could go now: order holds.
    _ws_park(slot, opcode, payload);
    return false;
  }
  if (_ws_forward(slot, opcode, payload)) return true;
  _ws_park(slot, opcode, payload);
  return false;
}

bool WSGIHandler::_ws_forward(int64_t slot, int64_t opcode, std::span<const uint8_t> payload) {
  const auto n = static_cast<int64_t>(payload.size());
  const bool tables = slot_in_tables(slot);
  const auto s = static_cast<size_t>(slot);

  if (tables && ws_lane[s] != -2) {
    const int64_t pool_lane = ws_lane[s] < 0 ? 0 : ws_lane[s];
    if (pool_lane >= static_cast<int64_t>(ws_pool_notify_fds.size())) return true;
    const int64_t fd = ws_pool_notify_fds[static_cast<size_t>(pool_lane)];
    if (fd < 0) return true;
    const std::string channel = ws_registry.filter_url(slot);
    if (12 + static_cast<int64_t>(channel.size()) + n > static_cast<int64_t>(kWsDatagramMax)) {
      // No reader takes a larger datagram; the loop's message limit can be
      // higher than that, so say what was lost instead of stalling the socket.
      qv_core::print_line("ws_message: a " + std::to_string(n) + "-byte message of slot " + std::to_string(slot) +
                          " does not fit one datagram to its worker lane; it is dropped");
      return true;
    }
    // Words waiting for the channel go first: the message parks until then.
    if (outbox.words_waiting(fd)) return false;
    return send_datagram(fd, encode_ws_message_pool(slot, opcode, channel, payload), kMessageAttempts);
  }

  if (ws_held_by_executor(slot)) {
    const int64_t cost = std::min<int64_t>(10 + n, kWsInWindow);
    if (tables && ws_in_charged[s] + cost - ws_in_acked[s] > kWsInWindow) return false;
    const int64_t fd = _notify_fd_for(ws_registry.filter_url(slot));
    if (10 + n > static_cast<int64_t>(kWsDatagramMax)) {
      qv_core::print_line("ws_message: a " + std::to_string(n) + "-byte message of slot " + std::to_string(slot) +
                          " does not fit one datagram to its executor; it is dropped");
      return true;
    }
    if (outbox.words_waiting(fd)) return false;
    if (!send_datagram(fd, encode_ws_message_exec(slot, opcode, payload), kMessageAttempts)) return false;
    if (tables) ws_in_charged[s] += cost;
    return true;
  }

  const std::string channel = ws_registry.filter_url(slot);
  if (channel.empty()) return true;
  serve_ws_message(tables ? ws_mount[s] : -1, channel, slot, opcode, payload);
  return true;
}

void WSGIHandler::serve_ws_message(int64_t mount, std::string_view channel, int64_t slot, int64_t opcode,
                                   std::span<const uint8_t> payload) {
  const size_t m = mount >= 0 && mount < static_cast<int64_t>(apps.size()) ? static_cast<size_t>(mount) : 0;
  try {
    const HTTPRequest request = hold::ws_message_request(prefixes[m] + "/ws/message", channel, slot, opcode, payload);
    (void)apps[m]->serve(request);
    // Where bodies stream (a pool thread), the bridge keeps a lazy body
    // open for a caller that pulls it; this response is dropped, so its
    // iterable is closed now.
    bridge::PyBridge& bridge = apps[m]->bridge;
    if (bridge.streamed) {
      bridge.streamed = false;
      bridge.stream_close();
    }
  } catch (const std::exception& e) {
    qv_core::print_line(std::string("ws_message: /ws/message raised:  ") + e.what());
  } catch (...) {
    qv_core::print_line("ws_message: /ws/message raised:  unknown error");
  }
}

bool WSGIHandler::deliver_pool_message(std::span<const uint8_t> datagram) {
  const std::optional<WsPoolMessage> m = decode_ws_message_pool(datagram);
  if (!m) return false;
  serve_ws_message(0, m->channel, m->slot, m->opcode, m->payload);
  return true;
}

void WSGIHandler::_ws_park(int64_t slot, int64_t opcode, std::span<const uint8_t> payload) {
  if (slot < 0 || slot >= static_cast<int64_t>(ws_parked.size())) return;
  std::vector<uint8_t>& parked = ws_parked[static_cast<size_t>(slot)];
  if (parked.empty()) ++parked_slots;
  parked.push_back(static_cast<uint8_t>(opcode));
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) parked.push_back(static_cast<uint8_t>(n >> (8 * i)));
  parked.insert(parked.end(), payload.begin(), payload.end());
}

void WSGIHandler::_ws_drain_parked(int64_t slot) {
  if (slot < 0 || slot >= static_cast<int64_t>(ws_parked.size())) return;
  std::vector<uint8_t>& parked = ws_parked[static_cast<size_t>(slot)];
  if (parked.empty()) return;
  size_t pos = 0;
  while (pos + kParkHead <= parked.size()) {
    size_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<size_t>(parked[pos + 1 + static_cast<size_t>(i)]) << (8 * i);
    if (pos + kParkHead + n > parked.size()) break;
    // A copy: a forward on the loop-thread route runs the application, and
    // nothing it does may move the bytes under it.
    const std::vector<uint8_t> payload(parked.begin() + static_cast<std::ptrdiff_t>(pos + kParkHead),
                                       parked.begin() + static_cast<std::ptrdiff_t>(pos + kParkHead + n));
    if (!_ws_forward(slot, parked[pos], payload)) break;
    pos += kParkHead + n;
  }
  if (pos >= parked.size()) {
    std::vector<uint8_t>().swap(parked);
    --parked_slots;
    ws_resumes.push_back(slot);
  } else if (pos > 0) {
    parked.erase(parked.begin(), parked.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

std::vector<int64_t> WSGIHandler::take_ws_resumes() {
  if (parked_slots >= 1) {
    for (int64_t slot = 0; slot < static_cast<int64_t>(ws_parked.size()); ++slot) {
      if (!ws_parked[static_cast<size_t>(slot)].empty()) _ws_drain_parked(slot);
    }
  }
  return std::exchange(ws_resumes, {});
}

}  // namespace qv_wsgi::handler
