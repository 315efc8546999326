// The opening handshake: which requests are upgrades, the order of the
// checks, the exact refusals, and the 101 that accepts.
#include "vintra_http/websocket.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ws = vintra_http::websocket;
using vintra_http::header::Header;
using vintra_http::header::Headers;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;
using vintra_http::uri::URI;

namespace {

// SAMPLE_KEY is 24 characters long, which is the only length the key check accepts. ChecksInOrder
// refuses a 23-character and a 25-character variant of it, so any replacement key must keep this
// length.
constexpr const char* SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
// The literal accept value expected for SAMPLE_KEY. RfcSampleIsAccepted compares against it
// directly, so the hash is pinned even though expect_accept recomputes the same value with
// compute_accept_key.
constexpr const char* SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A request as the loop would build it. A value of nullptr removes the
// header after construction (the constructor adds "connection").
HTTPRequest request(std::string method, std::vector<std::pair<std::string, const char*>> headers) {
  // Entries with a null value are skipped here, so the constructor never sees the headers that are
  // to be removed.
  std::vector<Header> given;
  for (const auto& [name, value] : headers) {
    if (value) given.push_back({name, value});
  }
  // Every request shares the same URI and protocol and has an empty body. Only the method and the
  // headers vary between cases.
  HTTPRequest r(URI::parse("127.0.0.1/chat"), Headers(given), {}, std::move(method), "HTTP/1.1", {});
  for (const auto& [name, value] : headers) {
    // The "connection missing" case is expected to be refused. For that, this pop of "Connection"
    // has to remove the header the constructor put in.
    if (!value) r.headers.pop(name);
  }
  return r;
}

// These are the four headers an accepted upgrade needs. Each refusal case in ChecksInOrder starts
// from this set and spoils one or more of them, so the refusal returned shows which check runs
// first.
std::vector<std::pair<std::string, const char*>> good_headers() {
  return {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", SAMPLE_KEY}};
}

// `good_headers` with one header replaced (or removed with nullptr).
std::vector<std::pair<std::string, const char*>> with(const std::string& name, const char* value) {
  auto h = good_headers();
  bool found = false;
  for (auto& [n, v] : h) {
    // Every entry whose name matches exactly is replaced, and the comparison is case-sensitive.
    // Passing "upgrade" would therefore not touch "Upgrade".
    if (n == name) v = value, found = true;
  }
  // A name that is not in the set is appended rather than ignored. For example, with("Origin",
  // "x") gives five headers.
  if (!found) h.emplace_back(name, value);
  return h;
}

using Table = std::vector<std::pair<std::string, std::string>>;

// The headers are copied in stored order, so a table comparison checks order and lower-case names
// as well as values.
Table table(const HTTPResponse& r) {
  Table t;
  for (int64_t i = 0; i < r.headers.count(); ++i) {
    t.emplace_back(r.headers.name_at(i).to_string(), r.headers.value_at(i).to_string());
  }
  return t;
}

std::string body(const HTTPResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// These are the three headers every refusal carries, in this order. The length is the body's byte
// count: "WebSocket upgrade requires GET" is 9+8+9+4 = 30.
Table refusal_table(size_t length) {
  return {{"content-type", "text/plain"}, {"connection", "keep-alive"}, {"content-length", std::to_string(length)}};
}

// One kind of refusal: the expected status line, body and complete header table.
struct Refusal {
  int64_t status;
  std::string text;
  std::string body;
  Table headers;
};

const Refusal NOT_GET{400, "Bad Request", "WebSocket upgrade requires GET", refusal_table(30)};
// "Connection header must include upgrade" and "Missing or malformed Sec-WebSocket-Key" are both
// 38 bytes. The counts are kept by hand, and expect_refusal cross-checks each one against its
// body.
const Refusal NO_CONNECTION{400, "Bad Request", "Connection header must include upgrade", refusal_table(38)};
// The 426 adds upgrade and sec-websocket-version after the three common headers, which tells the
// client the one version accepted. "Unsupported WebSocket version" is 29 bytes.
const Refusal BAD_VERSION{426, "Upgrade Required", "Unsupported WebSocket version",
                          [] {
                            Table t = refusal_table(29);
                            t.emplace_back("upgrade", "websocket");
                            t.emplace_back("sec-websocket-version", "13");
                            return t;
                          }()};
const Refusal BAD_KEY{400, "Bad Request", "Missing or malformed Sec-WebSocket-Key", refusal_table(38)};

void expect_refusal(const std::optional<HTTPResponse>& r, const Refusal& want, const std::string& why) {
  // A failed ASSERT inside a helper returns only from the helper. The loop in ChecksInOrder
  // therefore goes on to the next case.
  ASSERT_TRUE(r.has_value()) << why;
  EXPECT_EQ(r->status_code, want.status) << why;
  EXPECT_EQ(r->status_text, want.text) << why;
  EXPECT_EQ(r->protocol, "HTTP/1.1") << why;
  EXPECT_EQ(body(*r), want.body) << why;
  EXPECT_EQ(table(*r), want.headers) << why;
  // Index 2 is content-length because refusal_table puts it third. This catches a body edited
  // without updating its count.
  EXPECT_EQ(want.body.size(), std::stoul(want.headers[2].second)) << why;
  // A refusal must never be recognised as an upgrade response, whatever its headers.
  EXPECT_FALSE(ws::is_ws_upgrade_response(*r)) << why;
}

// The expected accept value is recomputed from the key the request actually carries. This is what
// lets a key that is not Base64 be accepted here.
void expect_accept(const std::optional<HTTPResponse>& r, const std::string& key, const std::string& why) {
  ASSERT_TRUE(r.has_value()) << why;
  EXPECT_EQ(r->status_code, 101) << why;
  EXPECT_EQ(r->status_text, "Switching Protocols") << why;
  EXPECT_EQ(r->protocol, "HTTP/1.1") << why;
  EXPECT_TRUE(r->body.empty()) << why;
  // Accept responses carry the same three leading headers as refusals, but with "Upgrade" as the
  // connection value. The two handshake headers follow them.
  const Table want = {{"content-type", "application/octet-stream"},
                      {"connection", "Upgrade"},
                      {"content-length", "0"},
                      {"upgrade", "websocket"},
                      {"sec-websocket-accept", ws::compute_accept_key(key)}};
  EXPECT_EQ(table(*r), want) << why;
  EXPECT_TRUE(ws::is_ws_upgrade_response(*r)) << why;
}

TEST(WebSocketUpgrade, RfcSampleIsAccepted) {
  const auto r = ws::websocket_upgrade(request("GET", good_headers()));
  expect_accept(r, SAMPLE_KEY, "sample");
  // The ASSERT inside expect_accept only leaves the helper, so the optional is checked again
  // before it is dereferenced.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headers.get("sec-websocket-accept")->to_string(), SAMPLE_ACCEPT);
}

TEST(WebSocketUpgrade, NotAnUpgrade) {
  // None of these values is a websocket upgrade: an extra suffix, a token list, a leading space,
  // an empty value or no header at all. Each gives no response, not a refusal.
  const char* values[] = {"websocket2", "h2c", "websocket, h2c", " websocket", "", nullptr};
  for (const char* v : values) {
    EXPECT_FALSE(ws::websocket_upgrade(request("GET", with("Upgrade", v))).has_value())
        << (v ? v : "(no upgrade header)");
  }
  // Not an upgrade at all, even when everything else is wrong too.
  EXPECT_FALSE(ws::websocket_upgrade(request("POST", {{"Upgrade", "h2c"}})).has_value());
}

// Each case breaks one check, and often later ones too. The expected refusal is always the
// earliest check in the order method, Connection, version, key, while a non-websocket Upgrade
// short-circuits before all of them.
TEST(WebSocketUpgrade, ChecksInOrder) {
  struct Case {
    std::string why;
    std::string method;
    std::vector<std::pair<std::string, const char*>> headers;
    const Refusal* refusal;  // nullptr: accepted
  };
  // Taken together, these cases show the rules. The Upgrade value ignores case. The method must be
  // exactly "GET". Connection is a token list matched case-insensitively. The version must be
  // exactly "13". The key is judged by length alone.
  const std::vector<Case> cases = {
      {"upgrade value in any case", "GET", with("Upgrade", "WebSocket"), nullptr},
      {"POST, everything else wrong too", "POST",
       {{"Upgrade", "websocket"}, {"Connection", "close"}, {"Sec-WebSocket-Version", "8"}},
       &NOT_GET},
      {"lower-case get", "get", good_headers(), &NOT_GET},
      {"HEAD", "HEAD", good_headers(), &NOT_GET},
      {"connection keep-alive, Upgrade", "GET", with("Connection", "Keep-Alive, Upgrade"), nullptr},
      {"connection keep-alive", "GET", with("Connection", "keep-alive"), &NO_CONNECTION},
      {"connection missing", "GET", with("Connection", nullptr), &NO_CONNECTION},
      {"connection wrong, version wrong", "GET",
       {{"Upgrade", "websocket"}, {"Connection", "close"}, {"Sec-WebSocket-Version", "8"}},
       &NO_CONNECTION},
      {"version 8", "GET", with("Sec-WebSocket-Version", "8"), &BAD_VERSION},
      {"version missing", "GET", with("Sec-WebSocket-Version", nullptr), &BAD_VERSION},
      {"version with a space", "GET", with("Sec-WebSocket-Version", " 13"), &BAD_VERSION},
      {"version wrong, key missing", "GET",
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "12"}},
       &BAD_VERSION},
      {"key missing", "GET", with("Sec-WebSocket-Key", nullptr), &BAD_KEY},
      {"key of 23 bytes", "GET", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ="), &BAD_KEY},
      {"key of 25 bytes", "GET", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==="), &BAD_KEY},
      {"empty key", "GET", with("Sec-WebSocket-Key", ""), &BAD_KEY},
      {"24 bytes that are not Base64", "GET", with("Sec-WebSocket-Key", "!!!!!!!!!!!!!!!!!!!!!!!!"), nullptr},
  };
  for (const auto& c : cases) {
    const HTTPRequest req = request(c.method, c.headers);
    const auto r = ws::websocket_upgrade(req);
    if (c.refusal) {
      expect_refusal(r, *c.refusal, c.why);
    } else {
      // The key is read back from the built request, so removed or replaced keys are handled the
      // same way as the sample.
      expect_accept(r, req.headers.get("sec-websocket-key")->to_string(), c.why);
    }
  }
}

// websocket_upgrade receives a const request. This test also confirms that the header list and the
// method come back unchanged.
TEST(WebSocketUpgrade, LeavesTheRequestAlone) {
  const HTTPRequest req = request("GET", good_headers());
  const Table before = [&] {
    Table t;
    for (int64_t i = 0; i < req.headers.count(); ++i)
      t.emplace_back(req.headers.name_at(i).to_string(), req.headers.value_at(i).to_string());
    return t;
  }();
  (void)ws::websocket_upgrade(req);
  Table after;
  for (int64_t i = 0; i < req.headers.count(); ++i)
    after.emplace_back(req.headers.name_at(i).to_string(), req.headers.value_at(i).to_string());
  EXPECT_EQ(before, after);
  EXPECT_EQ(req.method, "GET");
}

// What goes on the wire once the loop drops content-length and
// content-type from the 101: the three handshake headers, in this order.
TEST(WebSocketUpgrade, AcceptOnTheWire) {
  auto r = ws::websocket_upgrade(request("GET", good_headers()));
  ASSERT_TRUE(r.has_value());
  // Once these two headers are popped, only connection, upgrade and sec-websocket-accept remain,
  // in the order the upgrade produced them.
  r->headers.pop("content-length");
  r->headers.pop("content-type");
  const std::vector<uint8_t> wire = HTTPResponse::encode(std::move(*r));
  const std::string text(wire.begin(), wire.end());
  // rfind with position 0 returns 0 only when the status line is the very start of the output.
  EXPECT_EQ(text.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << text;
  // The tail ends with the blank line. With content-length gone and the body empty, nothing may
  // follow the headers.
  const std::string tail = std::string("connection: Upgrade\r\nupgrade: websocket\r\nsec-websocket-accept: ") +
                           SAMPLE_ACCEPT + "\r\n\r\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

// Both parts are needed: status 101 and an upgrade value equal to "websocket" ignoring case. A 200
// with the right header fails, and so does a 101 with another protocol.
TEST(WebSocketUpgrade, IsUpgradeResponse) {
  auto make = [](int64_t status, const char* upgrade) {
    Headers h;
    if (upgrade) h.set("upgrade", upgrade);
    return HTTPResponse(std::vector<uint8_t>{}, std::move(h), {}, status, "X", "HTTP/1.1");
  };
  EXPECT_FALSE(ws::is_ws_upgrade_response(make(101, nullptr)));
  EXPECT_FALSE(ws::is_ws_upgrade_response(make(200, "websocket")));
  EXPECT_FALSE(ws::is_ws_upgrade_response(make(101, "h2c")));
  EXPECT_FALSE(ws::is_ws_upgrade_response(make(101, "websocket2")));
  EXPECT_TRUE(ws::is_ws_upgrade_response(make(101, "WebSocket")));
  EXPECT_TRUE(ws::is_ws_upgrade_response(make(101, "websocket")));
}

TEST(WebSocketUpgrade, HandshakeRejectShape) {
  // The same shape as every refusal, for any status. The 15 in the table is the length of "short
  // and stout".
  const HTTPResponse r = ws::_handshake_reject(418, "Teapot", "short and stout");
  EXPECT_EQ(r.status_code, 418);
  EXPECT_EQ(r.status_text, "Teapot");
  EXPECT_EQ(r.protocol, "HTTP/1.1");
  EXPECT_EQ(body(r), "short and stout");
  EXPECT_EQ(table(r), refusal_table(15));
}

}  // namespace
