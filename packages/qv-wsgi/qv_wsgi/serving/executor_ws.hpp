#pragma once
// The WebSocket events of an executor lane as wire pieces: the extras an
// application gives to "websocket.accept" for the held 101, and the frames
// of "ws_send" (fragments included) and "ws_close" (code and reason).
#include <cstdint>
#include <vector>

#include "qv_wsgi/bridge/bridge.hpp"
#include "qv_wsgi/bridge/capi.hpp"
#include "vintra_http/http/response.hpp"

namespace qv_wsgi::executor_ws {

using vintra_http::http::response::HTTPResponse;

// ("ws_accept", slot[, subprotocol str or None[, [(name bytes, value bytes)]]]):
// sets sec-websocket-protocol and the extra headers on the held 101. Items
// holding a line break, or naming a header the handshake owns, are skipped.
void apply_accept(HTTPResponse& upgrade, capi::PyObject* event);

// ("ws_send", slot, opcode, payload[, fin]): one frame; opcode 0 is a
// continuation, 1 text, anything else binary; fin defaults to true.
std::vector<uint8_t> send_frame(const bridge::PyBridge& bridge, capi::PyObject* event);

// ("ws_close", slot, code[, reason bytes]): a close frame with the code and
// at most 123 bytes of reason.
std::vector<uint8_t> close_frame(capi::PyObject* event);

}  // namespace qv_wsgi::executor_ws
