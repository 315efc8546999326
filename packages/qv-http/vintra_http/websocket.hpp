#pragma once
// Server side of the WebSocket protocol (RFC 6455): the opening handshake,
// the frame encoder, the resumable frame decoder the loop keeps per slot,
// the strict UTF-8 check, and the SHA-1 / Base64 behind the accept value.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace vintra_http::websocket {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Close codes the decoder answers a broken peer with.
inline constexpr int64_t CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr int64_t CLOSE_INVALID_PAYLOAD = 1007;
inline constexpr int64_t CLOSE_MESSAGE_TOO_BIG = 1009;

// One unmasked, unfragmented server frame (FIN set): a header of 2, 4 or 10
// bytes, then the payload unchanged.
Bytes encode_ws_frame(int64_t opcode, ByteSpan payload);
inline Bytes encode_ws_frame(int64_t opcode, std::string_view payload) {
  return encode_ws_frame(opcode, as_bytes(payload));
}

// Well-formed UTF-8 (RFC 3629): no overlongs, surrogates, code points above
// U+10FFFF or cut-off sequences. An empty span is valid.
bool is_valid_utf8(ByteSpan data);
inline bool is_valid_utf8(std::string_view data) { return is_valid_utf8(as_bytes(data)); }

// What one WSState::feed call produced.
struct WSFeedResult {
  std::vector<int64_t> opcodes;  // 1 text, 2 binary; one per completed message
  std::vector<Bytes> payloads;   // payloads[i] belongs to opcodes[i]
  Bytes reply;                   // pongs, then a close frame when the call closed
  bool closed = false;           // close received or protocol broken
  // Why it closed: the peer's code (1005 when its close frame had none), or
  // the code the decoder answered a broken peer with; 0 while open.
  int64_t close_code = 0;
};

// Decoder state of one WebSocket connection. The loop owns `close_sent` and
// `read_paused`; feed never touches them.
struct WSState {
  Bytes buffer;             // received bytes not yet consumed as whole frames
  int64_t opcode = -1;      // opcode of the fragmented message in progress, -1 none
  Bytes message;            // payload gathered so far for that message
  int64_t max_message = 0;  // limit for one frame and for one whole message
  bool close_sent = false;
  bool read_paused = false;

  WSState() = default;
  explicit WSState(int64_t max_message_bytes) : max_message(max_message_bytes) {}

  // Decodes every whole frame now in the buffer; a partial frame waits for
  // the next call. Never fails: a protocol violation comes back as a close
  // frame with `closed` set.
  WSFeedResult feed(ByteSpan data);
  WSFeedResult feed(std::string_view data) { return feed(as_bytes(data)); }

  // Back to a fresh connection's state, keeping allocations and the limit.
  void reset();

 private:
  WSFeedResult _fail(int64_t code);
};

// SHA-1 (FIPS 180-4) of `data`.
std::array<uint8_t, 20> sha1(ByteSpan data);

// Base64 (RFC 4648, standard alphabet, "=" padding).
std::string base64_encode(ByteSpan data);

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key taken as received:
// Base64 of the SHA-1 of the key followed by the protocol's GUID.
std::string compute_accept_key(std::string_view key);

using http::request::HTTPRequest;
using http::response::HTTPResponse;

// The handshake's answer to `request`: nothing when it asks for no
// WebSocket upgrade, the 101 that accepts it, or the 400/426 refusal of a
// malformed upgrade. Sends nothing, keeps no state.
std::optional<HTTPResponse> websocket_upgrade(const HTTPRequest& request);

// A text/plain refusal with `body`.
HTTPResponse _handshake_reject(int64_t status_code, std::string status_text, std::string_view body);

// Whether a finished response switches its connection to WebSocket: status
// 101 with "upgrade: websocket" (any letter case).
bool is_ws_upgrade_response(const HTTPResponse& response);

}  // namespace vintra_http::websocket
