/*
 * Tests how HTTPRequest records are built. The direct constructor adds content-length, connection
 * and host headers to those it is given. from_parsed builds a request from a ParsedRequestHeaders
 * record and a body: it joins the peer address with the target to get the URI, throws
 * RequestBuildError for targets over the length limit or for URIs that fail to parse, and fills
 * the cookie jar from the parsed cookie strings. The last test chains parse_request_headers, the
 * chunked decoder and from_parsed, as the read path does.
 */
#include "vintra_http/http/request.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vintra_http/http/chunked.hpp"

using vintra_http::cookie::request_cookie_jar::RequestCookieJar;
using vintra_http::header::Headers;
using vintra_http::header::ParsedRequestHeaders;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::request::RequestBuildError;
using vintra_http::uri::URI;

namespace {

// Renders each header as "name: value" in stored order, so each comparison checks both the order
// and the case of the names.
std::vector<std::string> header_lines(const Headers& h) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < h.count(); ++i) out.push_back(h.name_at(i).to_string() + ": " + h.value_at(i).to_string());
  return out;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a URI with only host and port set; the constructor uses them for the host header.
URI uri_with(const std::string& host, std::optional<uint16_t> port) {
  URI u;
  u.host = host;
  u.port = port;
  return u;
}

TEST(RequestRecord, HeadersAddedByConstructor) {
  struct Case {
    const char* name;
    Headers given;
    std::string protocol;
    std::string body;
    URI uri;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // With no headers given, the constructor appends content-length 0, connection keep-alive, and a
  // host taken from the URI.
  cases.push_back({"no body", {}, "HTTP/1.1", "", uri_with("h", std::nullopt),
                   {"content-length: 0", "connection: keep-alive", "host: h"}});
  // A given Content-Length of 99 is replaced in place by the body's real length, 3, and its name
  // is lower-cased. A given host header is kept and not replaced by the URI's host.
  cases.push_back({"claimed length replaced", {{"Content-Length", "99"}, {"host", "a.b"}}, "HTTP/1.1", "abc",
                   uri_with("x", std::nullopt), {"content-length: 3", "host: a.b", "connection: keep-alive"}});
  // HTTP/1.0 gets connection close, and a URI port is appended to the host as "h:8080".
  cases.push_back({"HTTP/1.0 closes", {}, "HTTP/1.0", "", uri_with("h", 8080),
                   {"content-length: 0", "connection: close", "host: h:8080"}});
  // A given connection header keeps its place and its value. An empty URI host still yields a
  // "host: " line.
  cases.push_back({"own connection kept", {{"connection", "close"}}, "HTTP/1.1", "", uri_with("", std::nullopt),
                   {"connection: close", "content-length: 0", "host: "}});
  // "http/1.1" does not equal "HTTP/1.1", so the request is closed. Port 0 is written, because an
  // empty optional and a port of 0 differ.
  cases.push_back({"protocol compared exactly", {}, "http/1.1", "", uri_with("h", 0),
                   {"content-length: 0", "connection: close", "host: h:0"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r(std::move(c.uri), std::move(c.given), RequestCookieJar(), "GET", c.protocol, bytes(c.body));
    EXPECT_EQ(header_lines(r.headers), c.want);
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body);
    // A constructed request is not tied to a connection: it has slot −1, an empty peer address and
    // port 0.
    EXPECT_EQ(r.slot, -1);
    EXPECT_EQ(r.peer_address, "");
    EXPECT_EQ(r.peer_port, 0);
  }
}

// Builds a parsed GET record. The target goes into path, and the cookie strings are kept apart
// from the headers, as the parser hands them.
ParsedRequestHeaders parsed(const std::string& target, const std::string& protocol = "HTTP/1.1",
                            Headers headers = {}, std::vector<std::string> cookies = {}) {
  ParsedRequestHeaders p;
  p.method = "GET";
  p.path = target;
  p.protocol = protocol;
  p.headers = std::move(headers);
  p.cookies = std::move(cookies);
  return p;
}

TEST(RequestFromParsed, TargetsAndUri) {
  struct Case {
    const char* name;
    std::string address;
    std::string target;
    // Expected URI fields.
    std::string host;
    std::optional<uint16_t> port;
    std::string path;
    std::string source;
    std::string raw_query;
    std::map<std::string, std::string> params;
    std::string host_header;  // when the request sent none
  };
  const std::vector<Case> cases = {
      {"plain path, loop address", "127.0.0.1", "/plain", "127.0.0.1", std::nullopt, "/plain", "/plain", "", {},
       "127.0.0.1"},
      {"plain path, host and port address", "0.0.0.0:8000", "/x", "0.0.0.0:8000", std::nullopt, "/x", "/x", "", {},
       "0.0.0.0:8000"},
      {"query goes through the parser", "127.0.0.1", "/p?q=1", "127.0.0.1", std::nullopt, "/p", "127.0.0.1/p?q=1",
       "q=1", {{"q", "1"}}, "127.0.0.1"},
      {"escape goes through the parser", "127.0.0.1", "/p%20q", "127.0.0.1", std::nullopt, "/p q",
       "127.0.0.1/p%20q", "", {}, "127.0.0.1"},
      {"parsed address port", "0.0.0.0:8000", "/a?b=%2B", "0.0.0.0", 8000, "/a", "0.0.0.0:8000/a?b=%2B", "b=%2B",
       {{"b", "+"}}, "0.0.0.0:8000"},
      {"empty target", "127.0.0.1", "", "127.0.0.1", std::nullopt, "/", "127.0.0.1", "", {}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses HTTP/1.0, so connection is always close; the 8192 limit is far above any
    // target here.
    HTTPRequest r = HTTPRequest::from_parsed(c.address, parsed(c.target, "HTTP/1.0"), {}, 8192);
    EXPECT_EQ(r.uri.scheme, "http");
    EXPECT_EQ(r.uri.host, c.host);
    EXPECT_EQ(r.uri.port, c.port);
    EXPECT_EQ(r.uri.path, c.path);
    EXPECT_EQ(r.uri.parsed_path, c.path);
    EXPECT_EQ(r.uri.source, c.source);
    EXPECT_EQ(r.uri.raw_query, c.raw_query);
    const std::map<std::string, std::string> params(r.uri.query_params.begin(), r.uri.query_params.end());
    EXPECT_EQ(params, c.params);
    // The record sent no Host header, so one is made from the peer address.
    EXPECT_EQ(r.headers.get("host")->to_string(), c.host_header);
    EXPECT_EQ(r.headers.get("connection")->to_string(), "close");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.protocol, "HTTP/1.0");
  }
}

// With a limit of 64, a 64-byte target passes and 65 bytes throw. The 9-byte address is not
// counted, or the first call would exceed the limit as well. A query counts toward the limit like
// the path.
TEST(RequestFromParsed, Failures) {
  const std::string exact(64, 'a');
  EXPECT_NO_THROW(HTTPRequest::from_parsed("127.0.0.1", parsed("/" + exact.substr(1)), {}, 64));
  EXPECT_THROW(HTTPRequest::from_parsed("127.0.0.1", parsed("/" + exact), {}, 64), RequestBuildError);
  EXPECT_THROW(HTTPRequest::from_parsed("127.0.0.1", parsed("/?" + exact), {}, 64), RequestBuildError);
  // The address followed by this target has a ":" without a port number.
  EXPECT_THROW(HTTPRequest::from_parsed("127.0.0.1", parsed("x:y?z"), {}, 8192), RequestBuildError);
  // "*:" parses to an empty port string, and the exception text ends with that empty value.
  try {
    HTTPRequest::from_parsed("127.0.0.1", parsed("*:"), {}, 8192);
    FAIL() << "no failure";
  } catch (const RequestBuildError& e) {
    EXPECT_EQ(std::string(e.what()), "URI.parse: Failed to convert port number from a String to Integer, received: ");
  }
}

// The jar comes from the parsed cookie strings, not from the header. "b" (no "=") and "=2" (empty
// name) are dropped, "c = 3" keeps the space before its value, "d=x=y" splits at the first "=",
// and the later "a=2" overrides "a=1".
TEST(RequestFromParsed, CookiesHeadersAndBody) {
  HTTPRequest r = HTTPRequest::from_parsed(
      "127.0.0.1",
      parsed("/c", "HTTP/1.1",
             Headers{{"host", "example.com"}, {"transfer-encoding", "chunked"}, {"cookie", "a=1; b; =2; c = 3 ;d=x=y; a=2"}},
             {"a=1; b; =2; c = 3 ;d=x=y", "a=2"}),
      bytes("hello"), 8192);
  std::map<std::string, std::string> jar(r.cookies.begin(), r.cookies.end());
  EXPECT_EQ(jar, (std::map<std::string, std::string>{{"a", "2"}, {"c", " 3"}, {"d", "x=y"}}));
  // The de-chunked body has one framing: its length, no chunked coding.
  EXPECT_EQ(header_lines(r.headers),
            (std::vector<std::string>{"host: example.com",
                                      "cookie: a=1; b; =2; c = 3 ;d=x=y; a=2", "content-length: 5",
                                      "connection: keep-alive"}));
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "hello");
}

// The record comes from the real header parser, and the body is the output of the chunked decoder.
TEST(RequestFromParsed, FromTheWire) {
  // The parser's record and a de-chunked body, as the read path hands them.
  const std::string head = "POST /up?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nCookie: s=1\r\n\r\n";
  auto result = vintra_http::header::parse_request_headers(vintra_http::io::bytes::ByteView(head), 0);
  ASSERT_TRUE(result.ok());
  std::vector<uint8_t> body = bytes("3\r\nabc\r\n0\r\n\r\n");
  vintra_http::http::chunked::HTTPChunkedDecoder d;
  auto dr = d.decode(body);
  ASSERT_EQ(dr.result, 0);
  // The decoder works in place; decoded gives the length of the payload now at the front of the
  // vector, so the framing bytes after it are cut off.
  body.resize(static_cast<size_t>(dr.decoded));
  HTTPRequest r = HTTPRequest::from_parsed("127.0.0.1", std::move(result.value()), std::move(body), 8192);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.uri.path, "/up");
  EXPECT_EQ(r.uri.query_params.at("x"), "1");
  // Content-length is the decoded size, 3 for "abc", and transfer-encoding is gone.
  EXPECT_EQ(r.headers.get("content-length")->to_string(), "3");
  EXPECT_FALSE(r.headers.contains("transfer-encoding"));
  EXPECT_EQ(r.headers.get("host")->to_string(), "h");
  EXPECT_EQ(r.cookies.get("s"), "1");
}

}  // namespace
