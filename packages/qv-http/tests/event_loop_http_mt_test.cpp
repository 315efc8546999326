// The event loop end to end, one request after another: exact answers,
// framing, keep-alive and the early errors, over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <vector>

#include "event_loop_common.hpp"
#include "loop_harness.hpp"
#include "vintra_http/http/date.hpp"

using namespace loop_test;

namespace {

// The whole encoded response is compared, so the status line, the header order and the 13-byte
// body must all match kHello exactly.
TEST(EventLoop, StartLineAndExactResponse) {
  LoopServer server(ServerConfig(), true);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.response();
  ASSERT_TRUE(r);
  // without_date masks the clock-driven date value, which is why kHello can hold "date: *" and
  // still be compared byte for byte.
  EXPECT_EQ(without_date(*r), kHello);
  // The same connection serves the next request.
  ASSERT_TRUE(c.send(get("/")));
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
  // Stopping first lets the checks below see everything the server printed; the start line must be
  // the only output, so any per-request line would break the equality.
  server.stop();
  EXPECT_EQ(server.error(), "");
  EXPECT_EQ(server.output(), "Event loop started (kqueue, max_connections=1024)\n");
}

TEST(EventLoop, DateIsTheCurrentSecond) {
  LoopServer server;
  Client c(server.port());
  const auto before = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.response();
  const auto after = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(r);
  // Adding 8 skips "\r\ndate: " (CR, LF, five letters and a space) so that the value starts at
  // `at`.
  auto at = r->find("\r\ndate: ") + 8;
  std::string date = r->substr(at, r->find("\r\n", at) - at);
  bool matched = false;
  // The request may cross a second boundary, so any second between the two clock reads is
  // accepted; |= keeps a match once it is found.
  for (int64_t t = before; t <= after; ++t) matched |= date == vintra_http::http::date::http_date_from_unix(t);
  EXPECT_TRUE(matched) << date;
}

TEST(EventLoop, KeepAliveEndsAtTheHundredthResponse) {
  LoopServer server;
  Client c(server.port());
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(c.send(get("/")));
    auto r = c.response();
    ASSERT_TRUE(r) << "response " << i;
    // With the default per-connection limit only the hundredth response announces close; responses
    // 1 to 99 must still say keep-alive.
    const bool says_close = r->find("\r\nconnection: close\r\n") != std::string::npos;
    EXPECT_EQ(says_close, i == 100) << "response " << i;
  }
  // After that response the server closes the connection with no further bytes.
  EXPECT_TRUE(closed_without_bytes(c));
}

TEST(EventLoop, PipelinedRequestsAnsweredInOrder) {
  LoopServer server;
  Client c(server.port());
  // All four requests go out in one send, so the loop must split them from one buffer and answer
  // each in order; the unknown path still gets its 404 in turn.
  ASSERT_TRUE(c.send(post("/echo", "first") + get("/") + post("/echo", "second") + get("/missing")));
  auto r1 = c.response(), r2 = c.response(), r3 = c.response(), r4 = c.response();
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_TRUE(r1->ends_with("\r\n\r\nfirst"));
  EXPECT_EQ(without_date(*r2), kHello);
  EXPECT_TRUE(r3->ends_with("\r\n\r\nsecond"));
  EXPECT_EQ(status_line(r4), "HTTP/1.1 404 Not Found");
}

TEST(EventLoop, ExpectContinue) {
  // small_limits sets max_body to 100, which decides the 413 case in the table below.
  LoopServer server(small_limits());
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  {  // the exact value: the interim answer before the body is sent
    Client c(server.port());
    // The client holds the body back until the interim answer has been read, as a real
    // 100-continue client would.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.read_exact(interim.size()), interim);
    ASSERT_TRUE(c.send("hello"));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    EXPECT_TRUE(r->ends_with("hello"));
  }
  {  // a chunked body gets it too
    Client c(server.port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nexpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.read_exact(interim.size()), interim);
    ASSERT_TRUE(c.send("3\r\nabc\r\n0\r\n\r\n"));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ends_with("\r\n\r\nabc")) << *r;
  }
  {  // the body already with the head still gets the interim answer first
    Client c(server.port());
    ASSERT_TRUE(c.send(post("/echo", "abc", "Expect: 100-continue\r\n")));
    EXPECT_EQ(c.read_exact(interim.size()), interim);
    EXPECT_EQ(status_line(c.response()), "HTTP/1.1 200 OK");
  }
  // The `none` rows must get no interim answer, so their first status line is the final one; an
  // interim answer would read "100 Continue" and fail the comparison.
  struct {
    const char* request;
    const char* first_status;
  } none[] = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\nhello", "HTTP/1.1 200 OK"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      // refused by an earlier check: no interim answer either
      {"POST /uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu HTTP/1.1\r\nHost: t\r\n"
       "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
  };
  // The table shows that "100-Continue" in another case, a zero length, a body over max_body and a
  // target rejected by an earlier check all skip the interim answer.
  for (const auto& n : none) {
    Client c(server.port());
    ASSERT_TRUE(c.send(n.request));
    EXPECT_EQ(status_line(c.response()), n.first_status) << n.request;
  }
}

TEST(EventLoop, ChunkedRequestBodies) {
  LoopServer server(small_limits());
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::vector<std::string> pieces;
    std::string status;
    std::string body;
  };
  // The chunk extension ";x=y" and the trailer line must both be dropped, leaving "hello world" as
  // the echoed body.
  const std::string enc = "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: v\r\n\r\n";
  // Pieces are sent one at a time to split the stream inside a chunk, between chunks and before
  // the final CRLF. Sizes are hex: 65 is 101 (over 100), 40 twice is 128, 64 is exactly 100, and
  // 2f plus 30 is 47 + 48 = 95.
  std::vector<Case> cases = {
      {{head + "5\r\nhello\r\n0\r\n\r\n"}, "HTTP/1.1 200 OK", "hello"},
      {{head, enc}, "HTTP/1.1 200 OK", "hello world"},
      {{head + "5\r\nhel", "lo\r\n0\r\n", "\r\n"}, "HTTP/1.1 200 OK", "hello"},
      {{head + "5\nhello\r\n0\r\n\r\n"}, "HTTP/1.1 400 Bad Request", ""},
      {{head + "zz\r\n"}, "HTTP/1.1 400 Bad Request", ""},
      // over max_body (100): with the head, and arriving later
      {{head + "65\r\n" + std::string(101, 'x') + "\r\n0\r\n\r\n"}, "HTTP/1.1 413 Payload Too Large", ""},
      {{head, "40\r\n" + std::string(64, 'x') + "\r\n", "40\r\n" + std::string(64, 'y') + "\r\n"},
       "HTTP/1.1 413 Payload Too Large", ""},
      {{head + "65\r\n" + std::string(50, 'x'), std::string(51, 'x') + "\r\n0\r\n\r\n"},
       "HTTP/1.1 413 Payload Too Large", ""},
      // Exactly max_body decoded bytes are accepted like a content-length of
      // max_body, framing and trailer bytes notwithstanding.
      {{head + "64\r\n" + std::string(100, 'm') + "\r\n0\r\n\r\n"}, "HTTP/1.1 200 OK", std::string(100, 'm')},
      {{head, "64\r\n" + std::string(100, 'n') + "\r\n0\r\nTrailer: v\r\n\r\n"}, "HTTP/1.1 200 OK",
       std::string(100, 'n')},
      {{head, "2f\r\n" + std::string(47, 'p') + "\r\n", "30\r\n" + std::string(48, 'p') + "\r\n0\r\n\r\n"},
       "HTTP/1.1 200 OK", std::string(95, 'p')},
  };
  // Byte by byte as well.
  Case bytewise{{head}, "HTTP/1.1 200 OK", "hello world"};
  // One send per byte puts a boundary at every position of the encoding, the size lines and the
  // trailer included.
  for (char ch : enc) bytewise.pieces.push_back(std::string(1, ch));
  cases.push_back(bytewise);
  for (size_t i = 0; i < cases.size(); ++i) {
    Client c(server.port());
    for (const auto& piece : cases[i].pieces) ASSERT_TRUE(c.send(piece)) << i;
    auto r = c.response();
    EXPECT_EQ(status_line(r), cases[i].status) << "case " << i;
    if (r && !cases[i].body.empty()) {
      EXPECT_TRUE(r->ends_with("\r\n\r\n" + cases[i].body)) << *r;
      // The echoed answer carries a content-length equal to the decoded size, so the decoded body
      // has to be known in full before the response goes out.
      EXPECT_NE(r->find("\r\ncontent-length: " + std::to_string(cases[i].body.size()) + "\r\n"), std::string::npos);
    }
  }
  // A chunked request followed by a pipelined one in the same packet.
  Client c(server.port());
  // The chunked body's end must be found exactly, or the GET behind it would be read as body bytes
  // or as garbage.
  ASSERT_TRUE(c.send(head + "3\r\nabc\r\n0\r\n\r\n" + get("/")));
  auto r1 = c.response(), r2 = c.response();
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1->ends_with("\r\n\r\nabc"));
  EXPECT_EQ(without_date(*r2), kHello);
}

TEST(EventLoop, HeadSendsHeadersOnly) {
  LoopServer server;
  Client c(server.port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.response(true);
  ASSERT_TRUE(r);
  // A HEAD response is kHello without its 13-byte body; content-length still says 13.
  EXPECT_EQ(without_date(*r), kHello.substr(0, kHello.size() - 13));
  // No body bytes follow: the next response starts right away.
  ASSERT_TRUE(c.send(get("/")));
  // If any body bytes had followed the HEAD headers, they would have appeared as the start of this
  // response and broken the comparison.
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
}

TEST(EventLoop, ConnectionCloseInAnyCase) {
  LoopServer server;
  struct {
    const char* value;
    bool closes;
  } cases[] = {{"close", true},         {"CLOSE", true},          {"cLoSe", true},
               {"keep-alive, close", true}, {"Upgrade ,Close ", true}, {"keep-alive", false},
               {"closed", false},       {"keep-alive, x-close", false},
               // Two lines arrive joined: the close of either counts.
               {"keep-alive\r\nConnection: close", true}, {"close\r\nConnection: keep-alive", true}};
  for (const auto& k : cases) {
    Client c(server.port());
    // Values that contain "\r\nConnection: " turn into two header lines, and close on either line
    // ends the connection.
    ASSERT_TRUE(c.send(get("/", std::string("Connection: ") + k.value + "\r\n")));
    auto r = c.response();
    ASSERT_TRUE(r);
    // A response that does not close must say keep-alive explicitly.
    EXPECT_EQ(r->find(k.closes ? "\r\nconnection: close\r\n" : "\r\nconnection: keep-alive\r\n") != std::string::npos,
              true)
        << k.value;
    if (k.closes) {
      EXPECT_TRUE(closed_without_bytes(c)) << k.value;
    } else {
      // A second request on the kept connection proves it really stayed open.
      ASSERT_TRUE(c.send(get("/")));
      EXPECT_TRUE(c.response()) << k.value;
    }
  }
}

// Requests and responses that end their connection, and those that do not.
TEST(EventLoop, ConnectionEndsAfterTheResponseThatSaysSo) {
  // These rows show that HTTP/1.0 with a Transfer-Encoding closes despite keep-alive, while
  // HTTP/1.0 with a Content-Length stays open. A coding before chunked gets 501, and chunked not
  // last gets 400; all three close.
  LoopServer server;
  const std::string chunked_hi = "2\r\nhi\r\n0\r\n\r\n";
  struct {
    const char* name;
    std::string request;
    const char* status_line;
    bool closes;
  } cases[] = {
      {"the application's Connection: close", get("/close"), "HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.0 with a Transfer-Encoding",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hi,
       "HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.0 keep-alive without one",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 200 OK\r\n",
       false},
      {"a coding under chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hi,
       "HTTP/1.1 501 Not Implemented\r\n", true},
      {"a coding under chunked on an earlier line",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_hi,
       "HTTP/1.1 501 Not Implemented\r\n", true},
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunked_hi,
       "HTTP/1.1 400 Bad Request\r\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(server.port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.response();
    ASSERT_TRUE(r);
    // The prefix compared includes the CRLF, so a status line with extra text after the reason
    // would not match.
    EXPECT_EQ(r->substr(0, std::string(k.status_line).size()), k.status_line);
    if (k.closes) {
      EXPECT_TRUE(closed_without_bytes(c));
    } else {
      ASSERT_TRUE(c.send(get("/")));
      EXPECT_TRUE(c.response());
    }
  }
  // The application's own header goes out as it said it.
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/close")));
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\r\nconnection: close\r\n"), std::string::npos) << *r;
}

// The early errors: their exact bytes, their limits and the order of checks.
TEST(EventLoop, EarlyErrorsAtTheLimits) {
  // small_limits sets a 300-byte head, a 50-byte target, a 100-byte body and 1000 buffered bytes.
  ServerConfig cfg = small_limits();
  LoopServer server(cfg);
  // The head is exactly n bytes, final blank line included: the fixed prefix is 28 bytes, so n =
  // 300 gives fill = 300 - 28 - 4 = 268.
  auto head_of_length = [](size_t n) {
    std::string h = "GET / HTTP/1.1\r\nHost: t\r\nX: ";
    const size_t fill = n - h.size() - 4;
    return h + std::string(fill, 'a') + "\r\n\r\n";
  };
  // The target is "/" plus n - 1 letters, so n bytes long; 50 reaches routing and gets 404, while
  // 51 gets 414.
  auto target_of_length = [](size_t n) { return "GET /" + std::string(n - 1, 'u') + " HTTP/1.1\r\nHost: t\r\n\r\n"; };
  struct {
    std::string request;
    std::string status;
  } cases[] = {
      {head_of_length(300), "HTTP/1.1 200 OK"},
      {head_of_length(301), "HTTP/1.1 431 Request Header Fields Too Large"},
      {target_of_length(50), "HTTP/1.1 404 Not Found"},
      {target_of_length(51), "HTTP/1.1 414 URI Too Long"},
      {post("/echo", std::string(100, 'b')), "HTTP/1.1 200 OK"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"G(T / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // A head that never ends: buffered bytes above the cap (1000).
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1000, 'a'), "HTTP/1.1 400 Bad Request"},
      // Order: head length before parse, target before content-length.
      {"G(T / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /" + std::string(60, 'u') + " HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      // The cap before the head length, the head length before the target,
      // the parse before the target.
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1100, 'a') + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(60, 'u') + " HTTP/1.1\r\nHost: t\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"G(T /" + std::string(60, 'u') + " HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& k : cases) {
    Client c(server.port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.response();
    EXPECT_EQ(status_line(r), k.status) << k.request.substr(0, 60);
    // Every outcome other than 200 or 404 is an early error, and each of those must end the
    // connection with nothing more sent.
    if (k.status.find(" 200 ") == std::string::npos && k.status.find(" 404 ") == std::string::npos) {
      EXPECT_TRUE(closed_without_bytes(c)) << k.status;
    }
  }
  // Byte-exact early answers: encoded on their own, saying the close.
  Client c(server.port());
  ASSERT_TRUE(c.send(head_of_length(301)));
  auto r = c.response();
  ASSERT_TRUE(r);
  // Early answers use their own header order, with date before content-type, and always say close;
  // 31 is the length of the reason text that forms the body.
  EXPECT_EQ(without_date(*r),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nserver: vintra_http\r\ndate: *\r\n"
            "content-type: text/plain\r\nconnection: close\r\ncontent-length: 31\r\n\r\n"
            "Request Header Fields Too Large");
}

TEST(EventLoop, RaisingServiceAnswers500AndCloses) {
  LoopServer server(ServerConfig(), true);
  Client other(server.port());
  ASSERT_TRUE(other.send(get("/")));
  ASSERT_TRUE(other.response());
  // Each path makes the service raise in a different way, and each must give the same 500 with the
  // fixed 25-byte body.
  for (const char* path : {"/raise", "/raise-lines", "/raise-other"}) {
    SCOPED_TRACE(path);
    Client c(server.port());
    ASSERT_TRUE(c.send(get(path)));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(without_date(*r),
              "HTTP/1.1 500 Internal Server Error\r\nserver: vintra_http\r\ncontent-type: text/plain\r\n"
              "connection: close\r\ncontent-length: 25\r\ndate: *\r\n\r\nFailed to process request");
    // The failing connection is closed, while the connection opened before keeps working below.
    EXPECT_TRUE(closed_without_bytes(c));
  }
  ASSERT_TRUE(other.send(get("/")));
  auto r = other.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
  // Stopping first flushes the output, which must hold the start line plus exactly one line per
  // failure in the order they happened.
  server.stop();
  // Each failure is one line with the error's text; nothing else is said.
  EXPECT_EQ(server.output(),
            "Event loop started (kqueue, max_connections=1024)\n"
            "event loop: inline run raised: application failed\n"
            "event loop: inline run raised: first  second third\n"
            "event loop: inline run raised: unknown error\n");
}

TEST(EventLoop, ConnectionLimitsAndKeepAliveOff) {
  {  // no request limit: 150 responses on one connection, all kept alive
    ServerConfig cfg;
    // A limit of 0 means no limit, so 150 responses (past the default hundred) all stay kept
    // alive.
    cfg.max_requests_per_connection = 0;
    LoopServer server(cfg);
    Client c(server.port());
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(c.send(get("/")));
      auto r = c.response();
      ASSERT_TRUE(r) << i;
      ASSERT_NE(r->find("\r\nconnection: keep-alive\r\n"), std::string::npos) << i;
    }
  }
  {  // keep-alive off: every response closes, except the metrics page
    ServerConfig cfg;
    cfg.metrics = true;
    LoopServer server(cfg, false, false);
    Client m(server.port());
    // Even with keep-alive off, the metrics page answers keep-alive, and only the next ordinary
    // response says close and ends the connection.
    ASSERT_TRUE(m.send(get("/__metrics")));
    auto r = m.response();
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("\r\nconnection: keep-alive\r\n"), std::string::npos);
    ASSERT_TRUE(m.send(get("/")));
    r = m.response();
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("\r\nconnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed_without_bytes(m));
  }
}

}  // namespace
