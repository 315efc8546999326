// The state-free parts of the hold contract: resumption ids, control URLs,
// the data text of an SSE event, message requests and the internal path.
#include "qv_wsgi/handler/hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv_wsgi::hold::HTTPRequest;
using vintra_http::header::Header;
using vintra_http::header::Headers;

// Builds a GET for a fixed URI that carries only the given headers, with the other constructor
// arguments empty, so request_last_event_id has nothing to read but the header list.
HTTPRequest with_headers(std::vector<Header> headers) {
  return HTTPRequest(vintra_http::uri::URI::parse("http://127.0.0.1:8000/s"), Headers(std::move(headers)), {},
                     "GET", "HTTP/1.1", {});
}

// The header counts only as plain decimal digits after surrounding spaces and tabs are trimmed,
// and only up to 18 digits. "  42 \t" gives 42, while a sign, an inner space, an empty or blank
// value, letters or a 19-digit value all give 0, the same as no header.
TEST(Hold, LastEventIdTable) {
  struct Case {
    std::vector<Header> headers;
    int64_t want;
  } cases[] = {
      {{}, 0},
      {{{"last-event-id", "42"}}, 42},
      {{{"last-event-id", "  42 \t"}}, 42},
      {{{"last-event-id", "abc"}}, 0},
      {{{"last-event-id", "-5"}}, 0},
      {{{"last-event-id", "+5"}}, 0},
      {{{"last-event-id", "4 2"}}, 0},
      {{{"last-event-id", ""}}, 0},
      {{{"last-event-id", "   "}}, 0},
      {{{"last-event-id", "999999999999999999"}}, 999999999999999999},  // 18 digits
      {{{"last-event-id", "1000000000000000000"}}, 0},                  // 19 digits
  };
  for (const auto& c : cases) {
    const std::string shown = c.headers.empty() ? "<none>" : c.headers[0].value;
    EXPECT_EQ(qv_wsgi::hold::request_last_event_id(with_headers(c.headers)), c.want) << shown;
  }
}

// asgi_stream_url joins a 0x01 byte, the kind letter and the number with a slash. It adds a third
// slash part only when the last argument is not -1, so ('h', 12, -1) gives "\x01h/12" and ('s',
// 1023, 0) gives "\x01s/1023/0". is_control_url accepts "\x01P/1" but not "\x01P" without a slash
// part.
TEST(Hold, ControlUrls) {
  EXPECT_EQ(qv_wsgi::hold::asgi_stream_url('h', 12, -1), std::string("\x01h/12"));
  EXPECT_EQ(qv_wsgi::hold::asgi_stream_url('H', 0, 3), std::string("\x01H/0/3"));
  EXPECT_EQ(qv_wsgi::hold::asgi_stream_url('s', 1023, 0), std::string("\x01s/1023/0"));
  EXPECT_TRUE(qv_wsgi::hold::is_control_url("\x01P/1"));
  EXPECT_FALSE(qv_wsgi::hold::is_control_url("\x01P"));
  EXPECT_FALSE(qv_wsgi::hold::is_control_url("news"));
  EXPECT_FALSE(qv_wsgi::hold::is_control_url(""));
}

// Only the first event's data fields count, joined by "\n". An event ends at a blank line in LF,
// CRLF or lone-CR form, and one space after the colon is dropped. A bare "data" is an empty line.
// Field names match case-sensitively, so "Data:" and "dat:" are skipped. A blank first line ends
// the event with "", and a payload with no final newline still yields its data.
TEST(Hold, DataTextOfTheFirstEvent) {
  const struct {
    std::string payload, want;
  } cases[] = {
      {"id: 7\ndata: a\ndata: b\n\n", "a\nb"},
      {"data: first\r\n\r\ndata: second\r\n\r\n", "first"},
      {"data:x", "x"},
      {"data:  x\n\n", " x"},
      {"data\n\n", ""},
      {"event: e\nid: 3\n\n", ""},
      {": comment\ndata: after\n\n", "after"},
      {"data: cr\rdata: lone\r\r", "cr\nlone"},
      {"Data: case\ndata: yes\n", "yes"},
      {"dat: no\ndata:\ndata: z", "\nz"},
      {"", ""},
      {"\ndata: after blank\n", ""},
      {"data: caf\xC3\xA9\n\n", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv_wsgi::hold::sse_data_text(c.payload), c.want) << c.payload;
}

// For both opcodes the request is a POST over HTTP/1.1 with the body bytes as passed, 0xFF
// included. The first four headers keep a fixed order. Opcode 1 selects the UTF-8 text type and 2
// the octet-stream type. Slot and opcode appear as decimal text, and content-length is the body
// size, here 3.
TEST(Hold, MessageRequestCarriesTheHeadersInOrder) {
  const std::vector<uint8_t> body{'h', 'i', 0xFF};
  for (int64_t opcode : {1, 2}) {
    HTTPRequest r = qv_wsgi::hold::ws_message_request("/chat/ws/message", "room", 17, opcode, body);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.protocol, "HTTP/1.1");
    EXPECT_EQ(r.uri.path, "/chat/ws/message");
    EXPECT_EQ(r.body, body);
    // Stops the case before name_at is asked for an index past the header count.
    ASSERT_GE(r.headers.count(), 4);
    const std::vector<std::string> names{"content-type", "qv-channel", "qv-slot", "qv-opcode"};
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(r.headers.name_at(static_cast<int64_t>(i)).to_string(), names[i]);
    EXPECT_EQ(r.headers.get("content-type")->to_string(),
              opcode == 1 ? "text/plain; charset=utf-8" : "application/octet-stream");
    EXPECT_EQ(r.headers.get("qv-channel")->to_string(), "room");
    EXPECT_EQ(r.headers.get("qv-slot")->to_string(), "17");
    EXPECT_EQ(r.headers.get("qv-opcode")->to_string(), std::to_string(opcode));
    EXPECT_EQ(r.headers.get("content-length")->to_string(), "3");
  }
}

// With the prefixes "", "/chat" and "/a/b", a path matches when, after repeated slashes collapse
// and one trailing slash is dropped, it is exactly a prefix followed by /ws/message.
// "/a/ws/message" fails because "/a" alone is not mounted.
TEST(Hold, InternalMessagePathInEverySpelling) {
  const std::vector<std::string> prefixes{"", "/chat", "/a/b"};
  for (const char* path : {"/ws/message", "/ws/message/", "//ws/message", "/ws//message", "/ws/message//",
                           "/chat/ws/message", "//chat/ws/message/", "/chat//ws/message", "/a/b/ws/message",
                           "/a//b/ws/message"}) {
    EXPECT_TRUE(qv_wsgi::hold::is_internal_message_path(path, prefixes)) << path;
  }
  for (const char* path : {"/ws/messages", "/ws/message/x", "/chat/ws/message/x", "/other/ws/message", "/chat/ws",
                           "/ws", "/", "", "/a/ws/message", "ws/message", "/chatws/message"}) {
    EXPECT_FALSE(qv_wsgi::hold::is_internal_message_path(path, prefixes)) << path;
  }
  // Only mounted prefixes are internal: the root application's path is the one.
  EXPECT_FALSE(qv_wsgi::hold::is_internal_message_path("/chat/ws/message", {""}));
}

// text copies a response body's bytes into a string so the exact body can be compared.
TEST(Hold, FixedAnswers) {
  auto text = [](const auto& r) { return std::string(r.body.begin(), r.body.end()); };
  auto conflict = qv_wsgi::hold::conflict_response();
  EXPECT_EQ(conflict.status_code, 409);
  EXPECT_EQ(conflict.headers.get("content-type")->to_string(), "application/json");
  EXPECT_EQ(text(conflict), "{\"error\":\"a held connection requires the non-blocking event loop\"}");
  auto upgrade = qv_wsgi::hold::upgrade_required_response();
  EXPECT_EQ(upgrade.status_code, 426);
  EXPECT_EQ(upgrade.status_text, "Upgrade Required");
  EXPECT_EQ(upgrade.headers.get("content-type")->to_string(), "text/plain");
  ASSERT_TRUE(upgrade.headers.get("upgrade").has_value()) << "a 426 names the protocol";
  EXPECT_EQ(upgrade.headers.get("upgrade")->to_string(), "websocket");
  EXPECT_EQ(upgrade.headers.get("connection")->to_string(), "keep-alive");
  EXPECT_EQ(text(upgrade), "This endpoint holds WebSocket connections \xE2\x80\x94 connect with a WebSocket client\n");
  auto unavailable = qv_wsgi::hold::hold_unavailable_response();
  EXPECT_EQ(unavailable.status_code, 503);
  EXPECT_EQ(text(unavailable), "{\"error\":\"the stream could not be registered with the event loop; retry\"}");
}

}  // namespace
