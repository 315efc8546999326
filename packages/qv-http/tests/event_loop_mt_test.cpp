// The event loop end to end: a loop thread with a test service, clients over
// real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <vector>

#include "loop_harness.hpp"
#include "vintra_http/http/date.hpp"

using namespace loop_test;

namespace {

const std::string kHello =
    "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ncontent-type: text/plain\r\nconnection: keep-alive\r\n"
    "content-length: 13\r\ndate: *\r\n\r\nHello, World!";

ServerConfig small_limits() {
  ServerConfig c;
  c.max_body = 100;
  c.max_header_bytes = 300;
  c.max_uri_length = 50;
  c.max_buffered_bytes = 1000;
  return c;
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

std::string status_line(const std::optional<std::string>& r) {
  if (!r) return "<closed>";
  return r->substr(0, r->find("\r\n"));
}

bool closed_without_bytes(Client& c) {
  bool closed = false;
  std::string rest = c.read_to_close(&closed);
  return closed && rest.empty();
}

TEST(EventLoop, StartLineAndExactResponse) {
  LoopServer server(ServerConfig(), true);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
  // The same connection serves the next request.
  ASSERT_TRUE(c.send(get("/")));
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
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
  auto at = r->find("\r\ndate: ") + 8;
  std::string date = r->substr(at, r->find("\r\n", at) - at);
  bool matched = false;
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
    const bool says_close = r->find("\r\nconnection: close\r\n") != std::string::npos;
    EXPECT_EQ(says_close, i == 100) << "response " << i;
  }
  EXPECT_TRUE(closed_without_bytes(c));
}

TEST(EventLoop, PipelinedRequestsAnsweredInOrder) {
  LoopServer server;
  Client c(server.port());
  ASSERT_TRUE(c.send(post("/echo", "first") + get("/") + post("/echo", "second") + get("/missing")));
  auto r1 = c.response(), r2 = c.response(), r3 = c.response(), r4 = c.response();
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_TRUE(r1->ends_with("\r\n\r\nfirst"));
  EXPECT_EQ(without_date(*r2), kHello);
  EXPECT_TRUE(r3->ends_with("\r\n\r\nsecond"));
  EXPECT_EQ(status_line(r4), "HTTP/1.1 404 Not Found");
}

TEST(EventLoop, ExpectContinue) {
  LoopServer server(small_limits());
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  {  // the exact value: the interim answer before the body is sent
    Client c(server.port());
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
  const std::string enc = "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: v\r\n\r\n";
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
  for (char ch : enc) bytewise.pieces.push_back(std::string(1, ch));
  cases.push_back(bytewise);
  for (size_t i = 0; i < cases.size(); ++i) {
    Client c(server.port());
    for (const auto& piece : cases[i].pieces) ASSERT_TRUE(c.send(piece)) << i;
    auto r = c.response();
    EXPECT_EQ(status_line(r), cases[i].status) << "case " << i;
    if (r && !cases[i].body.empty()) {
      EXPECT_TRUE(r->ends_with("\r\n\r\n" + cases[i].body)) << *r;
      EXPECT_NE(r->find("\r\ncontent-length: " + std::to_string(cases[i].body.size()) + "\r\n"), std::string::npos);
    }
  }
  // A chunked request followed by a pipelined one in the same packet.
  Client c(server.port());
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
  EXPECT_EQ(without_date(*r), kHello.substr(0, kHello.size() - 13));
  // No body bytes follow: the next response starts right away.
  ASSERT_TRUE(c.send(get("/")));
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
    ASSERT_TRUE(c.send(get("/", std::string("Connection: ") + k.value + "\r\n")));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find(k.closes ? "\r\nconnection: close\r\n" : "\r\nconnection: keep-alive\r\n") != std::string::npos,
              true)
        << k.value;
    if (k.closes) {
      EXPECT_TRUE(closed_without_bytes(c)) << k.value;
    } else {
      ASSERT_TRUE(c.send(get("/")));
      EXPECT_TRUE(c.response()) << k.value;
    }
  }
}

// Requests and responses that end their connection, and those that do not.
TEST(EventLoop, ConnectionEndsAfterTheResponseThatSaysSo) {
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
  ServerConfig cfg = small_limits();
  LoopServer server(cfg);
  auto head_of_length = [](size_t n) {
    std::string h = "GET / HTTP/1.1\r\nHost: t\r\nX: ";
    const size_t fill = n - h.size() - 4;
    return h + std::string(fill, 'a') + "\r\n\r\n";
  };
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
    if (k.status.find(" 200 ") == std::string::npos && k.status.find(" 404 ") == std::string::npos) {
      EXPECT_TRUE(closed_without_bytes(c)) << k.status;
    }
  }
  // Byte-exact early answers: encoded on their own, saying the close.
  Client c(server.port());
  ASSERT_TRUE(c.send(head_of_length(301)));
  auto r = c.response();
  ASSERT_TRUE(r);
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
  for (const char* path : {"/raise", "/raise-lines", "/raise-other"}) {
    SCOPED_TRACE(path);
    Client c(server.port());
    ASSERT_TRUE(c.send(get(path)));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(without_date(*r),
              "HTTP/1.1 500 Internal Server Error\r\nserver: vintra_http\r\ncontent-type: text/plain\r\n"
              "connection: close\r\ncontent-length: 25\r\ndate: *\r\n\r\nFailed to process request");
    EXPECT_TRUE(closed_without_bytes(c));
  }
  ASSERT_TRUE(other.send(get("/")));
  auto r = other.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
  server.stop();
  // Each failure is one line with the error's text; nothing else is said.
  EXPECT_EQ(server.output(),
            "Event loop started (kqueue, max_connections=1024)\n"
            "event loop: inline run raised: application failed\n"
            "event loop: inline run raised: first  second third\n"
            "event loop: inline run raised: unknown error\n");
}

TEST(EventLoop, HeaderTimeout) {
  ServerConfig cfg;
  cfg.header_timeout = 1;
  LoopServer server(cfg);
  {  // a first request whose head stalls: 408
    Client c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
    bool closed = false;
    std::string got = c.read_to_close(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  }
  {  // after a served request the sweep closes silently
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
    EXPECT_TRUE(closed_without_bytes(c));
  }
  {  // the rest of a stalled head arriving late: the read path answers 408
    Client c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    (void)c.send("Host: t\r\n\r\n");  // the sweep may have answered already
    auto r = c.response();
    ASSERT_TRUE(r);  // the sweep may not have run yet; the read path has
    EXPECT_EQ(status_line(r), "HTTP/1.1 408 Request Timeout");
  }
}

TEST(EventLoop, BodyTimeout) {
  ServerConfig cfg;
  cfg.body_timeout = 1;
  LoopServer server(cfg);
  Client c(server.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabcde"));
  bool closed = false;
  std::string got = c.read_to_close(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  // A body that completes in time leaves no timer behind to cut a later request.
  Client d(server.port());
  ASSERT_TRUE(d.send(post("/echo", "12345")));
  ASSERT_TRUE(d.response());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE(d.send(get("/")));
  auto r = d.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
}

TEST(EventLoop, IdleTimeoutOnlyBetweenRequests) {
  ServerConfig cfg;
  cfg.idle_timeout = 1;
  cfg.header_timeout = 30;
  cfg.body_timeout = 30;
  LoopServer server(cfg);
  {  // an idle kept-alive connection closes silently
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    EXPECT_TRUE(closed_without_bytes(c));
  }
  {  // a slow upload on a kept-alive connection is not idle
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(c.send("def"));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ends_with("\r\n\r\nabcdef"));
  }
  {  // a slow download on a kept-alive connection is not idle either
    Client c(server.port(), 4096);
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    ASSERT_TRUE(c.send(get("/big?n=6000000")));
    // A little every 300 ms for 2.5 s: the write keeps moving.
    std::string got;
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      got += c.read_exact(16384);
    }
    // The next request is already there when the download ends, so a loaded
    // machine cannot let the idle time pass in between.
    ASSERT_TRUE(c.send(get("/")));
    const size_t body_at = got.find("\r\n\r\n") + 4;
    ASSERT_GT(body_at, 4u);
    got += c.read_exact(body_at + 6000000 - got.size());
    EXPECT_EQ(got.size() - body_at, 6000000u);
    EXPECT_TRUE(c.response());
  }
  {  // once a next head has begun, the header time-out governs it, not idleness
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(c.send("st: t\r\n\r\n"));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(without_date(*r), kHello);
  }
}

TEST(EventLoop, LargeAndFileBodiesSurviveASlowReader) {
  char tmpl[] = "/tmp/loop_file_XXXXXX";
  int fd = ::mkstemp(tmpl);
  const std::string content = pattern(3 * 1024 * 1024 + 17);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  LoopServer server;
  server.service.file_path = tmpl;
  for (const char* path : {"/big?n=4000000", "/file"}) {
    Client c(server.port(), 4096);
    ASSERT_TRUE(c.send(get(path) + get("/")));
    std::string head;
    // Read slowly at first so the server meets a full socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = c.response();
    ASSERT_TRUE(r) << path;
    const std::string expected = std::string(path) == "/file" ? content : pattern(4000000);
    const auto body_at = r->find("\r\n\r\n") + 4;
    EXPECT_EQ(r->size() - body_at, expected.size()) << path;
    EXPECT_TRUE(r->compare(body_at, std::string::npos, expected) == 0) << path;
    auto next = c.response();
    ASSERT_TRUE(next) << path;
    EXPECT_EQ(without_date(*next), kHello);
  }
  // HEAD of a file: headers only, the file closed at once.
  Client c(server.port());
  ASSERT_TRUE(c.send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n" + get("/")));
  auto r = c.response(true);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\r\ncontent-length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
  auto next = c.response();
  ASSERT_TRUE(next);
  EXPECT_EQ(without_date(*next), kHello);
  ::unlink(tmpl);
}

TEST(EventLoop, ResetPeerDoesNotStopTheServer) {
  // Whatever an earlier test left: the loop itself must ignore SIGPIPE,
  // since sendfile cannot be told not to raise it.
  ::signal(SIGPIPE, SIG_DFL);
  char tmpl[] = "/tmp/loop_reset_XXXXXX";
  int fd = ::mkstemp(tmpl);
  const std::string content = pattern(8 * 1024 * 1024);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  LoopServer server;
  server.service.file_path = tmpl;
  for (const char* path : {"/big?n=8000000", "/file", "/big?n=8000000", "/file"}) {
    Client c(server.port(), 4096);
    ASSERT_TRUE(c.send(get(path)));
    ASSERT_EQ(c.read_exact(15), "HTTP/1.1 200 OK") << path;  // the response is under way
    linger lg{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    c.close();  // RST with most of the response unsent
  }
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
  ::unlink(tmpl);
}

// Bytes sent by sendfile count like the rest of a response.
TEST(EventLoop, MetricsCountFileBodies) {
  char tmpl[] = "/tmp/loop_file_XXXXXX";
  int fd = ::mkstemp(tmpl);
  const std::string content = pattern(300000);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ServerConfig cfg;
  cfg.metrics = true;
  LoopServer server(cfg);
  server.service.file_path = tmpl;
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/file")));
  auto r = c.response();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size() - (r->find("\r\n\r\n") + 4), content.size());
  ASSERT_TRUE(c.send(get("/__metrics")));
  auto page = c.response();
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("\nhttp_bytes_sent_total " + std::to_string(r->size()) + "\n"), std::string::npos) << *page;
  ::unlink(tmpl);
}

TEST(EventLoop, MetricsPage) {
  ServerConfig cfg;
  cfg.metrics = true;
  LoopServer server(cfg);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/__metrics", "Connection: close\r\n")));
  auto r = c.response();
  ASSERT_TRUE(r);
  const std::string page =
      "# HELP http_requests_total Total HTTP requests received\n"
      "# TYPE http_requests_total counter\n"
      "http_requests_total 0\n"
      "# HELP http_responses_total HTTP responses by status class\n"
      "# TYPE http_responses_total counter\n"
      "http_responses_total{status=\"2xx\"} 0\n"
      "http_responses_total{status=\"3xx\"} 0\n"
      "http_responses_total{status=\"4xx\"} 0\n"
      "http_responses_total{status=\"5xx\"} 0\n"
      "# HELP http_active_connections Current open connections\n"
      "# TYPE http_active_connections gauge\n"
      "http_active_connections 1\n"
      "# HELP http_bytes_sent_total Total bytes sent in responses\n"
      "# TYPE http_bytes_sent_total counter\n"
      "http_bytes_sent_total 0\n"
      "# HELP http_accepts_total Total connections accepted\n"
      "# TYPE http_accepts_total counter\n"
      "http_accepts_total 1\n"
      "# HELP http_closes_total Total connections closed\n"
      "# TYPE http_closes_total counter\n"
      "http_closes_total 0\n"
      "# HELP http_pool_available Available connection pool slots\n"
      "# TYPE http_pool_available gauge\n"
      "http_pool_available 1023\n"
      "# HELP http_pool_capacity Total connection pool capacity\n"
      "# TYPE http_pool_capacity gauge\n"
      "http_pool_capacity 1024\n";
  // "connection: close" from the client does not close the metrics page.
  EXPECT_EQ(without_date(*r), "HTTP/1.1 200 OK\r\nserver: vintra_http\r\n"
                              "content-type: text/plain; version=0.0.4; charset=utf-8\r\n"
                              "connection: keep-alive\r\ncontent-length: " +
                                  std::to_string(page.size()) + "\r\ndate: *\r\n\r\n" + page);
  const int64_t first_bytes = static_cast<int64_t>(r->size());
  // Counted after it was sent; a 404, a HEAD, a query and a POST all count.
  ASSERT_TRUE(c.send(get("/missing") + "HEAD /__metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto missing = c.response();
  ASSERT_TRUE(missing);
  auto head = c.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->find("http_requests_total"), std::string::npos);
  // The HEAD's content-length is that of the full page it did not send.
  std::string unsent = page;
  auto put = [&unsent](const std::string& line, const std::string& value) {
    const auto at = unsent.find("\n" + line + " 0\n");
    ASSERT_NE(at, std::string::npos) << line;
    unsent.replace(at + 1 + line.size() + 1, 1, value);
  };
  put("http_requests_total", "2");
  put("http_responses_total{status=\"2xx\"}", "1");
  put("http_responses_total{status=\"4xx\"}", "1");
  put("http_bytes_sent_total", std::to_string(first_bytes + static_cast<int64_t>(missing->size())));
  const auto cl_at = head->find("\r\ncontent-length: ");
  ASSERT_NE(cl_at, std::string::npos);
  EXPECT_EQ(std::stoul(head->substr(cl_at + 18)), unsent.size());
  ASSERT_TRUE(c.send("POST /__metrics?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\nhttp_requests_total 3\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_responses_total{status=\"2xx\"} 2\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_responses_total{status=\"4xx\"} 1\n"), std::string::npos);
  const int64_t sent = first_bytes + static_cast<int64_t>(missing->size() + head->size());
  EXPECT_NE(r->find("\nhttp_bytes_sent_total " + std::to_string(sent) + "\n"), std::string::npos) << *r;
  // The trailing slash is an ordinary path; a percent-encoded one is the page.
  ASSERT_TRUE(c.send(get("/__metrics/")));
  EXPECT_EQ(status_line(c.response()), "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(c.send(get("/%5F_metrics")));
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\r\n\r\n# HELP http_requests_total "), std::string::npos) << *r;
  // The gauges as they stand: one connection, open, none closed yet.
  EXPECT_NE(r->find("\nhttp_accepts_total 1\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_active_connections 1\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_pool_available 1023\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_closes_total 0\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_requests_total 5\n"), std::string::npos);
  // An early error is no counted response; its close is counted.
  {
    Client bad(server.port());
    ASSERT_TRUE(bad.send("G(T / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(status_line(bad.response()), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(closed_without_bytes(bad));
  }
  ASSERT_TRUE(c.send(get("/__metrics")));
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\nhttp_requests_total 6\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("\nhttp_responses_total{status=\"4xx\"} 2\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_accepts_total 2\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_closes_total 1\n"), std::string::npos);
}

TEST(EventLoop, MetricsOffIsAnOrdinaryPath) {
  LoopServer server;
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/__metrics")));
  EXPECT_EQ(status_line(c.response()), "HTTP/1.1 404 Not Found");
}

TEST(EventLoop, AccessLogLines) {
  ServerConfig cfg;
  cfg.access_log = true;
  LoopServer server(cfg, true);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/?q=1") + post("/echo", "xyz") + "GET /a%20b HTTP/1.1\r\n\r\n"));
  auto r1 = c.response(), r2 = c.response(), r3 = c.response();
  ASSERT_TRUE(r1 && r2 && r3);
  server.stop();
  std::string out = server.output();  // captured stdout
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << out;  // the start line and two access lines; the 400 logs nothing
  EXPECT_EQ(lines[0], "Event loop started (kqueue, max_connections=1024)");
  auto shape = [](const std::string& line, const std::string& tail) {
    // {"ts":<digits>,"level":"INFO","msg":"access",...,"dur_us":"<digits>","bytes":"<n>"}
    if (!line.starts_with("{\"ts\":")) return false;
    size_t i = 6;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == 6) return false;
    return line.compare(i, std::string::npos, tail) == 0;
  };
  const std::string bytes1 = std::to_string(r1->size()), bytes2 = std::to_string(r2->size());
  auto dur_tail = [](const std::string& line) {
    auto d = line.find("\"dur_us\":\"");
    return d == std::string::npos ? std::string() : line.substr(d);
  };
  auto strip_dur = [&](const std::string& line) {
    std::string t = dur_tail(line);
    auto q = t.find('"', 10);
    return line.substr(0, line.size() - t.size()) + "\"dur_us\":\"*" + t.substr(q);
  };
  EXPECT_TRUE(shape(strip_dur(lines[1]), ",\"level\":\"INFO\",\"msg\":\"access\",\"method\":\"GET\",\"path\":\"/\","
                                         "\"status\":\"200\",\"dur_us\":\"*\",\"bytes\":\"" + bytes1 + "\"}"))
      << lines[1];
  EXPECT_TRUE(shape(strip_dur(lines[2]), ",\"level\":\"INFO\",\"msg\":\"access\",\"method\":\"POST\",\"path\":\"/echo\","
                                         "\"status\":\"200\",\"dur_us\":\"*\",\"bytes\":\"" + bytes2 + "\"}"))
      << lines[2];
  EXPECT_EQ(status_line(r3), "HTTP/1.1 400 Bad Request");
}

TEST(EventLoop, ShutdownStopsAcceptingAndFinishesWrites) {
  auto server = std::make_unique<LoopServer>();
  const uint16_t port = server->port();
  Client idle(port);
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.response());
  Client slow(port, 4096);
  ASSERT_TRUE(slow.send(get("/big?n=3000000")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the response is now stuck in the socket
  std::thread stopper([&] { server->stop(); });
  // The idle keep-alive connection is closed at once, with nothing written.
  EXPECT_TRUE(closed_without_bytes(idle));
  // The response in progress is finished.
  auto r = slow.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size() - (r->find("\r\n\r\n") + 4), 3000000u);
  stopper.join();
  EXPECT_EQ(server->error(), "");
  // Nobody accepts any more.
  Client late(port);
  EXPECT_TRUE(!late.connected() || closed_without_bytes(late));
}

TEST(EventLoop, SlotsAreLimitedTo1024) {
  LoopServer server;
  std::vector<Client> clients;
  clients.reserve(1024);
  for (int i = 0; i < 1024; ++i) {
    clients.emplace_back(server.port());
    ASSERT_TRUE(clients.back().send(get("/")));
  }
  for (auto& c : clients) ASSERT_TRUE(c.response());
  Client extra(server.port());
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(closed_without_bytes(extra));
  // A freed slot takes the next connection, once the loop has seen the close.
  clients.front().close();
  std::optional<std::string> r;
  for (int attempt = 0; attempt < 100 && !r; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Client again(server.port());
    if (again.send(get("/"))) r = again.response();
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
}

// CPU time of the loop thread while connections sit idle, one with a
// response stuck in a full socket and pipelined bytes behind it.
TEST(EventLoop, NoBusySpinWhileIdleOrWriting) {
  LoopServer server;
  std::vector<Client> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().send(get("/")));
    ASSERT_TRUE(idle.back().response());
  }
  Client stuck(server.port(), 4096);
  ASSERT_TRUE(stuck.send(get("/")));  // kept alive: the socket is registered for reading
  ASSERT_TRUE(stuck.response());
  ASSERT_TRUE(stuck.send(get("/big?n=8000000")));
  // Once the first bytes are here the loop has built and sent what fits.
  ASSERT_EQ(stuck.read_exact(15), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The next request arrives while the response is stuck: readable, but the
  // loop must not read it yet.
  ASSERT_TRUE(stuck.send(get("/")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clockid_t cid;
  ASSERT_EQ(pthread_getcpuclockid(server.native_thread(), &cid), 0);
  timespec a{}, b{};
  ::clock_gettime(cid, &a);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::clock_gettime(cid, &b);
  const double used = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  // One wake a second with a sweep of the slot table is all it may do; even
  // a wake every few milliseconds would show here.
  EXPECT_LT(used, 0.05) << "the loop thread kept running while nothing could progress: " << used << " s";
  stuck.close();
}

}  // namespace

namespace {

TEST(EventLoop, HeldSlotsGetTheirFarewellAtShutdown) {
  LoopServer server;
  Client ws(server.port());
  ASSERT_TRUE(ws.send(get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n")));
  auto head = ws.response(true);
  ASSERT_TRUE(head);
  // The upgrade keeps its own connection header and loses length and type.
  EXPECT_EQ(without_date(*head),
            "HTTP/1.1 101 Switching Protocols\r\nserver: vintra_http\r\nupgrade: websocket\r\n"
            "connection: Upgrade\r\nsec-websocket-accept: x\r\ndate: *\r\n\r\n");
  Client sse(server.port());
  ASSERT_TRUE(sse.send(get("/sse")));
  head = sse.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(without_date(*head),
            "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ncontent-type: text/event-stream\r\n"
            "connection: keep-alive\r\ndate: *\r\n\r\n");
  server.stop();
  bool closed = false;
  EXPECT_EQ(ws.read_to_close(&closed), std::string("\x88\x02\x03\xe9", 4));
  EXPECT_TRUE(closed);
  EXPECT_EQ(sse.read_to_close(&closed), ": close\n\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.service.disconnected.size(), 2u);
}

TEST(EventLoop, AnyByteFromAHeldEventStreamClosesIt) {
  LoopServer server;
  Client sse(server.port());
  ASSERT_TRUE(sse.send(get("/sse")));
  ASSERT_TRUE(sse.response(true));
  ASSERT_TRUE(sse.send("x"));
  EXPECT_TRUE(closed_without_bytes(sse));
  server.stop();
  EXPECT_EQ(server.service.disconnected.size(), 1u);
}

}  // namespace

namespace {

// A request still being read keeps the drain waiting, for at most 5 s; the
// connection is closed once the drain gives up.
TEST(EventLoop, DrainGivesUpAfterFiveSeconds) {
  LoopServer server;
  Client partial(server.port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHo"));
  Client idle(server.port());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.response());
  auto cpu_seconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The unread shutdown pipe and the waiting connection must not wake the
  // drain's waits: five seconds of waiting cost next to no CPU.
  EXPECT_LT(cpu_seconds() - cpu_before, 0.25);
  EXPECT_TRUE(closed_without_bytes(idle));
  EXPECT_TRUE(closed_without_bytes(partial));
}

}  // namespace

namespace {

// Connections left pending when accept fails for lack of descriptors are
// accepted on a later pass, without a new connection to wake the listener.
TEST(EventLoop, AcceptRetriedAfterDescriptorsRunOut) {
  LoopServer server;
  {
    // One request first, so that nothing the loop does per request needs a
    // descriptor of its own later (a sanitizer's first type check does).
    Client warm(server.port());
    ASSERT_TRUE(warm.send(get("/", "Connection: close\r\n")));
    bool closed = false;
    warm.read_to_close(&closed);  // the server's descriptor is closed by now
    ASSERT_TRUE(closed);
  }
  std::vector<Client> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(Client::unconnected());
  // Fill every hole below the highest descriptor so that the limit below
  // leaves room for exactly two accepted connections.
  std::vector<int> fillers;
  int top = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    top = std::max(top, std::stoi(entry.path().filename().string()));
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd > top) {
      top = fd;
      break;
    }
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top + 1 + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (auto& c : clients) {
    ASSERT_TRUE(c.connect_to(server.port()));
    ASSERT_TRUE(c.send(get("/")));
  }
  // Two are answered; the other two wait in the backlog.
  int answered = 0;
  for (int i = 0; i < 2; ++i) answered += clients[static_cast<size_t>(i)].response() ? 1 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  for (size_t i = 2; i < clients.size(); ++i) {
    auto r = clients[i].response();
    ASSERT_TRUE(r) << "client " << i << " was never accepted";
    EXPECT_EQ(without_date(*r), kHello);
  }
  EXPECT_EQ(answered, 2);
}

}  // namespace

namespace {

// Without a header time-out the later requests of a connection are still
// timed from their own start in the access log.
TEST(EventLoop, AccessLogDurationWithoutHeaderTimeout) {
  ServerConfig cfg;
  cfg.access_log = true;
  cfg.header_timeout = 0;
  LoopServer server(cfg, true);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(c.response());
  ASSERT_TRUE(c.send(get("/") + get("/")));
  ASSERT_TRUE(c.response());
  ASSERT_TRUE(c.response());
  server.stop();
  const std::string out = server.output();
  int lines = 0;
  for (size_t at = 0; (at = out.find("\"dur_us\":\"", at)) != std::string::npos; ++lines) {
    at += 10;
    const int64_t dur = std::stoll(out.substr(at, out.find('"', at) - at));
    EXPECT_LT(dur, 10000000) << out;  // far below the clock's own value
  }
  EXPECT_EQ(lines, 3);
}

}  // namespace

namespace {

TEST(EventLoop, ConnectionLimitsAndKeepAliveOff) {
  {  // no request limit: 150 responses on one connection, all kept alive
    ServerConfig cfg;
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
