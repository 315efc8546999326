/*
 * Tests HTTPResponse construction and encoding. The constructor appends content-type
 * application/octet-stream, connection keep-alive and content-length after the given headers,
 * skips the invented ones for 304 and the length for 204, and takes over an owned body vector.
 * set_file_body moves a response to a file range and keeps its other fields. encode and
 * encode_into write the status line, the fixed server and date headers, the stored headers,
 * set-cookie lines and the body, and encode_into reuses the buffer it is handed.
 */
#include "vintra_http/http/response.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "encode_test_util.hpp"

using encode_test::encodes_as;
using vintra_http::cookie::response_cookie_jar::ResponseCookieJar;
using vintra_http::header::Headers;
using vintra_http::http::response::HTTPResponse;
using vintra_http::io::bytes::ByteView;

namespace {

// Renders each header as "name: value" in stored order, so each test checks both the order and the
// lower-cased names.
std::vector<std::string> header_lines(const Headers& h) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < h.count(); ++i) out.push_back(h.name_at(i).to_string() + ": " + h.value_at(i).to_string());
  return out;
}

// Builds an HTTP/1.1 response with an empty cookie jar, status 200 "OK" by default.
HTTPResponse make(const std::string& body, Headers h = {}, int64_t code = 200, const char* text = "OK") {
  return HTTPResponse(ByteView(body), std::move(h), ResponseCookieJar(), code, text, "HTTP/1.1");
}

TEST(ResponseRecord, DefaultHeaders) {
  struct Case {
    const char* name;
    Headers given;
    std::string body;
    std::vector<std::string> want;
    int64_t status = 200;
  };
  std::vector<Case> cases;
  // With no headers, the three defaults are appended in this order: content-type, connection,
  // content-length.
  cases.push_back({"empty", {}, "",
                   {"content-type: application/octet-stream", "connection: keep-alive", "content-length: 0"}});
  cases.push_back({"own content type", {{"content-type", "text/html"}}, "hello",
                   {"content-type: text/html", "connection: keep-alive", "content-length: 5"}});
  // Given names are lower-cased and keep their order, the given length 3 is kept, and only the
  // missing content-type is appended, at the end.
  cases.push_back({"own length and connection, mixed case",
                   {{"X-A", "1"}, {"Connection", "close"}, {"Content-Length", "3"}},
                   "abc",
                   {"x-a: 1", "connection: close", "content-length: 3", "content-type: application/octet-stream"}});
  // A cache merges a 304's headers into what it stored: no invented type
  // or length may reach it. A 204 has no content to measure.
  cases.push_back({"304 gains neither type nor length", {{"etag", "W/\"1-2\""}}, "",
                   {"etag: W/\"1-2\"", "connection: keep-alive"}, 304});
  // A given content-type survives on a 304, but no length is added.
  cases.push_back({"304 keeps what it was given", {{"content-type", "text/css"}}, "",
                   {"content-type: text/css", "connection: keep-alive"}, 304});
  // 204 still gets a content-type; only the length is left out.
  cases.push_back({"204 gains no length", {}, "",
                   {"content-type: application/octet-stream", "connection: keep-alive"}, 204});
  // Only 204 and 304 are treated specially, so 205 gets all three defaults.
  cases.push_back({"other bodiless-looking statuses still do", {}, "",
                   {"content-type: application/octet-stream", "connection: keep-alive", "content-length: 0"}, 205});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPResponse r = make(c.body, std::move(c.given), c.status);
    EXPECT_EQ(header_lines(r.headers), c.want);
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body);
    // A response built from a body is not a file or stream response: fd −1, with zero offset,
    // length and stream id.
    EXPECT_FALSE(r.streamed);
    EXPECT_EQ(r.file_fd, -1);
    EXPECT_EQ(r.file_offset, 0);
    EXPECT_EQ(r.file_length, 0);
    EXPECT_EQ(r.stream_id, 0);
  }
}

// Moving the vector in keeps its allocation, so the body's data pointer is unchanged and the 1000
// bytes are not copied.
TEST(ResponseRecord, OwnedBodyIsTakenOver) {
  std::vector<uint8_t> body(1000, 'x');
  const uint8_t* data = body.data();
  HTTPResponse r(std::move(body), Headers{}, ResponseCookieJar(), 201, "Created", "HTTP/1.0");
  EXPECT_EQ(r.body.data(), data);
  EXPECT_EQ(r.headers.get("content-length")->to_string(), "1000");
  EXPECT_EQ(r.status_code, 201);
  EXPECT_EQ(r.status_text, "Created");
  EXPECT_EQ(r.protocol, "HTTP/1.0");
}

// set_file_body empties the body, records fd 7, offset 100 and length 50, and keeps the streamed
// flag and the stream id.
TEST(ResponseRecord, SetFileBody) {
  HTTPResponse r = make("old body", {{"content-length", "8"}, {"x-k", "v"}});
  r.streamed = true;
  r.stream_id = 42;
  HTTPResponse f = HTTPResponse::set_file_body(std::move(r), 7, 100, 50);
  EXPECT_TRUE(f.body.empty());
  EXPECT_EQ(f.file_fd, 7);
  EXPECT_EQ(f.file_offset, 100);
  EXPECT_EQ(f.file_length, 50);
  EXPECT_TRUE(f.streamed);
  EXPECT_EQ(f.stream_id, 42);
  // The old content-length is rewritten in place to the file length, 50, and the missing defaults
  // come after x-k.
  EXPECT_EQ(header_lines(f.headers),
            (std::vector<std::string>{"content-length: 50", "x-k: v", "content-type: application/octet-stream",
                                      "connection: keep-alive"}));
}

// Each encoded block starts with the status line, then "server: vintra_http", then the date. A
// given Date header stays in its own place rather than being added again. A given server header is
// written after the fixed one instead of replacing it.
TEST(ResponseEncode, Layouts) {
  struct Case {
    const char* name;
    std::function<HTTPResponse()> build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"defaults", [] { return make("hi"); },
       "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ndate: {date}\r\ncontent-type: application/octet-stream\r\n"
       "connection: keep-alive\r\ncontent-length: 2\r\n\r\nhi"},
      {"own date stays in its place",
       [] { return make("", {{"x-a", "1"}, {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}}); },
       "HTTP/1.1 200 OK\r\nserver: vintra_http\r\nx-a: 1\r\ndate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
       "content-type: application/octet-stream\r\nconnection: keep-alive\r\ncontent-length: 0\r\n\r\n"},
      {"own server header as well", [] { return make("", {{"server", "x"}}); },
       "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ndate: {date}\r\nserver: x\r\n"
       "content-type: application/octet-stream\r\nconnection: keep-alive\r\ncontent-length: 0\r\n\r\n"},
      {"204 with only a length",
       [] {
         // Reassigning headers after construction drops the defaults the constructor added, so
         // only the listed header is encoded.
         HTTPResponse r = make("", {{"content-length", "0"}}, 204, "No Content");
         r.headers = Headers{{"content-length", "0"}};
         return r;
       },
       "HTTP/1.1 204 No Content\r\nserver: vintra_http\r\ndate: {date}\r\ncontent-length: 0\r\n\r\n"},
      {"status line taken as is", [] {
         // Code 7 and an empty reason text are written unchecked, leaving a space before the CRLF.
         HTTPResponse r = make("", {}, 7, "");
         r.headers = Headers{};
         r.protocol = "HTTP/1.0";
         return r;
       },
       "HTTP/1.0 7 \r\nserver: vintra_http\r\ndate: {date}\r\n\r\n"},
      {"raw cookies after the headers, in order",
       [] {
         // Raw cookies come after all headers as set-cookie lines, in the order they were added.
         HTTPResponse r = make("b", {{"content-type", "text/plain"}});
         r.cookies.add_raw("a=1");
         r.cookies.add_raw("b=2; Path=/");
         return r;
       },
       "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ndate: {date}\r\ncontent-type: text/plain\r\n"
       "connection: keep-alive\r\ncontent-length: 1\r\nset-cookie: a=1\r\nset-cookie: b=2; Path=/\r\n\r\nb"},
      {"Latin-1 header values",
       [] {
         // The value's two-byte UTF-8 sequence is expected on the wire as the single byte \xe9.
         HTTPResponse r = make("", {{"x-name", "caf\xc3\xa9"}});
         r.headers = Headers{{"x-name", "caf\xc3\xa9"}};
         return r;
       },
       "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ndate: {date}\r\nx-name: caf\xe9\r\n\r\n"},
      {"file response: header block only",
       [] {
         // The file body replaces "ignored", so the block ends at the blank line and the file
         // bytes are left for a separate send.
         HTTPResponse r = HTTPResponse::set_file_body(make("ignored", {{"content-type", "text/css"}}), 3, 0, 9);
         return r;
       },
       "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ndate: {date}\r\ncontent-type: text/css\r\n"
       "connection: keep-alive\r\ncontent-length: 9\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // encode and encode_into given an empty buffer must produce identical bytes for every case.
    EXPECT_TRUE(encodes_as([&] { return HTTPResponse::encode(c.build()); }, c.want));
    EXPECT_TRUE(encodes_as([&] { return HTTPResponse::encode_into(c.build(), {}); }, c.want));
  }
}

// The old buffer holds 100 stale bytes but has room for 8192, so the encoded response fits without
// reallocating and the stale bytes must not appear in the output.
TEST(ResponseEncode, IntoReusesBufferAndDropsOldBytes) {
  std::vector<uint8_t> old(100, 'Z');
  old.reserve(8192);
  const uint8_t* data = old.data();
  std::vector<uint8_t> out = HTTPResponse::encode_into(make("new", {{"date", "D"}}), std::move(old));
  EXPECT_EQ(out.data(), data);  // the allocation is reused
  const std::string got(out.begin(), out.end());
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ndate: D\r\ncontent-type: application/octet-stream\r\n"
            "connection: keep-alive\r\ncontent-length: 3\r\n\r\nnew");
}

// A 307200-byte body (300 × 1024) must come out complete after the head. Its first and last bytes
// are marked, so any cut or shift at either end shows up.
TEST(ResponseEncode, LargeBodyGrowsBuffer) {
  std::string body(300 * 1024, 'b');
  body[0] = 'F';
  body.back() = 'L';
  std::vector<uint8_t> out = HTTPResponse::encode(make(body, {{"date", "D"}}));
  const std::string head =
      "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ndate: D\r\ncontent-type: application/octet-stream\r\n"
      "connection: keep-alive\r\ncontent-length: 307200\r\n\r\n";
  ASSERT_EQ(out.size(), head.size() + body.size());
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(std::string(out.begin() + static_cast<long>(head.size()), out.end()), body);
}

}  // namespace
