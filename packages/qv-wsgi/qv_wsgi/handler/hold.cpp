/*
 * Holds the parts of the qv-hold contract that need no handler state, as free functions the
 * handler calls without any shared state or call order. They cover reading a client's resumption
 * id from a header, spelling a slot's control URL, pulling the data text out of one SSE event,
 * building the POST that carries an inbound WebSocket message, spotting that internal path under
 * any mount prefix however its slashes are written, and the fixed refusal responses.
 */
#include "qv_wsgi/handler/hold.hpp"

#include "vintra_http/header.hpp"
#include "vintra_http/uri.hpp"

namespace qv_wsgi::hold {

using vintra_http::cookie::response_cookie_jar::ResponseCookieJar;
using vintra_http::header::Headers;

namespace {

// The same six characters that isspace accepts in the C locale, without depending on the current
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Shared by the refusals: the body is copied into bytes, the only header is content-type, the
// cookie jar is empty and the version is HTTP/1.1.
HTTPResponse fixed(int64_t status, std::string text, std::string_view content_type, std::string_view body) {
  return HTTPResponse(std::vector<uint8_t>(body.begin(), body.end()), Headers{{"content-type", std::string(content_type)}},
                      ResponseCookieJar{}, status, std::move(text), "HTTP/1.1");
}

}  // namespace

int64_t request_last_event_id(const HTTPRequest& request) {
  auto value = request.headers.get("last-event-id");
  if (!value) return 0;
  std::string_view v(reinterpret_cast<const char*>(value->data()), static_cast<size_t>(value->size()));
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // At most 18 digits keeps id * 10 + digit inside int64, since 999999999999999999 is below 2^63.
  // A sign, an inner space or any other non-digit gives 0, so "  42\r" yields 42 while "-1" and
  // "4a" yield 0.
  if (v.empty() || v.size() > 18) return 0;
  int64_t id = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

std::string asgi_stream_url(char kind, int64_t slot, int64_t lane) {
  std::string url;
  url.reserve(24);
  // is_control_url looks for this leading byte and a length of at least 3. With kind 'w' and slot
  // 7 the result is "\x01w/7", and with lane 2 it is "\x01w/7/2".
  url += '\x01';
  url += kind;
  url += '/';
  url += std::to_string(slot);
  if (lane >= 0) {
    url += '/';
    url += std::to_string(lane);
  }
  return url;
}

std::string sse_data_text(std::string_view payload) {
  std::string data;
  bool any = false;
  size_t pos = 0;
  // For "data: a\r\ndata:b\n\nid: 3" the result is "a\nb". Only one space after the colon is
  // removed, and the blank line stops the scan before "id". A bare "data" line with no colon adds
  // an empty value, other fields and ":" comment lines are skipped, and a payload that opens with
  // a blank line yields "".
  for (;;) {
    // One line: up to LF, CR LF or a lone CR; the text after the last break
    // is a line too.
    size_t end = pos;
    while (end < payload.size() && payload[end] != '\n' && payload[end] != '\r') ++end;
    const std::string_view line = payload.substr(pos, end - pos);
    const bool last = end >= payload.size();
    if (line.empty()) break;  // the blank line that ends the first event
    if (line.front() != ':') {
      const size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      if (name == "data") {
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (any) data += '\n';
        data.append(value);
        any = true;
      }
    }
    if (last) break;
    pos = end + 1;
    // CR LF counts as a single break. Without this step the LF would be read as an empty line and
    // end the event too early.
    if (payload[end] == '\r' && pos < payload.size() && payload[pos] == '\n') ++pos;
  }
  return data;
}

HTTPRequest ws_message_request(std::string_view path, std::string_view channel, int64_t slot, int64_t opcode,
                               std::span<const uint8_t> payload) {
  vintra_http::uri::URI uri = vintra_http::uri::URI::parse(path);
  // Opcode 1 is sent as UTF-8 text. Every other opcode is sent as octet-stream.
  Headers headers{
      {"content-type", opcode == 1 ? "text/plain; charset=utf-8" : "application/octet-stream"},
      {"qv-channel", std::string(channel)},
      {"qv-slot", std::to_string(slot)},
      {"qv-opcode", std::to_string(opcode)},
  };
  return HTTPRequest(std::move(uri), std::move(headers), {}, "POST", "HTTP/1.1",
                     std::vector<uint8_t>(payload.begin(), payload.end()));
}

namespace {

// `path` with runs of "/" folded and one trailing "/" (after folding) dropped.
std::string folded(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // For example, "//api///ws/message/" folds to "/api/ws/message".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  // A lone "/" stays as it is, so the root still has a non-empty spelling.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool is_internal_message_path(std::string_view path, const std::vector<std::string>& prefixes) {
  constexpr std::string_view internal = "/ws/message";
  const std::string p = folded(path);
  if (p == internal) return true;
  // The path must be strictly longer than the suffix, so head is never empty here. The bare
  // "/ws/message" was already matched above, which is why empty prefixes can be skipped below.
  if (p.size() <= internal.size() || p.compare(p.size() - internal.size(), internal.size(), internal) != 0)
    return false;
  const std::string_view head = std::string_view(p).substr(0, p.size() - internal.size());
  for (const std::string& prefix : prefixes) {
    // The prefix is folded too, so with prefix "/api/" the path "/api//ws/message/" still matches
    // through head "/api".
    if (!prefix.empty() && folded(prefix) == head) return true;
  }
  return false;
}

HTTPResponse conflict_response() {
  return fixed(409, "Conflict", "application/json",
               "{\"error\":\"a held connection requires the non-blocking event loop\"}");
}

HTTPResponse upgrade_required_response() {
  HTTPResponse r = fixed(426, "Upgrade Required", "text/plain",
                         "This endpoint holds WebSocket connections \xE2\x80\x94 connect with a WebSocket client\n");
  // A 426 names the protocol to upgrade to.
  r.headers.set("upgrade", "websocket");
  return r;
}

HTTPResponse hold_unavailable_response() {
  return fixed(503, "Service Unavailable", "application/json",
               "{\"error\":\"the stream could not be registered with the event loop; retry\"}");
}

}  // namespace qv_wsgi::hold
