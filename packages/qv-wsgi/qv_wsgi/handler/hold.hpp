#pragma once
// The pieces of the qv-hold contract that need no handler state: the
// resumption id a client asks for, the control URLs that address one loop
// slot, the text a WebSocket hold receives for a published SSE event, the
// internal message path, and the fixed refusals.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace qv_wsgi::hold {

using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;

// The first "last-event-id" header, trimmed: its value when it is 1 to 18
// ASCII digits, else 0.
int64_t request_last_event_id(const HTTPRequest& request);

// 0x01, kind, "/", slot; then "/" lane when the lane is 0 or more.
std::string asgi_stream_url(char kind, int64_t slot, int64_t lane);

// Whether a bus frame's channel addresses a slot rather than naming a channel.
inline bool is_control_url(std::string_view channel) {
  return channel.size() >= 3 && channel[0] == '\x01';
}

// The values of the "data" fields of the first event of an SSE payload,
// joined by line feeds: what a WebSocket hold receives for a publication.
std::string sse_data_text(std::string_view payload);

// The request that carries one inbound WebSocket message to a WSGI
// application: POST `path`, body = the payload, headers content-type,
// qv-channel, qv-slot, qv-opcode. Throws when the path does not parse.
HTTPRequest ws_message_request(std::string_view path, std::string_view channel, int64_t slot, int64_t opcode,
                               std::span<const uint8_t> payload);

// The headers only the server may set on a message request; an outside
// request's copies are removed before any application sees it.
inline constexpr std::string_view kMessageHeaders[] = {"qv-channel", "qv-slot", "qv-opcode"};

// Whether `path` is the internal message path of the root or of one of the
// non-empty `prefixes`, read with runs of "/" folded into one and a trailing
// "/" ignored, so no spelling of it slips past the refusal.
bool is_internal_message_path(std::string_view path, const std::vector<std::string>& prefixes);

// Fixed answers of the contract.
HTTPResponse conflict_response();          // 409: the request has no loop slot
HTTPResponse upgrade_required_response();  // 426: a WebSocket hold on a plain request
HTTPResponse hold_unavailable_response();  // 503: the registration frame would not go

}  // namespace qv_wsgi::hold
