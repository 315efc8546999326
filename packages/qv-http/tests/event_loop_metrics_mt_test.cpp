// What the event loop reports about its traffic: the metrics page and the
// access log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_loop_common.hpp"
#include "loop_harness.hpp"

using namespace loop_test;

namespace {

// Bytes sent by sendfile count like the rest of a response.
TEST(EventLoop, MetricsCountFileBodies) {
  // mkstemp rewrites the XXXXXX in tmpl in place, so tmpl becomes the real path that the service
  // serves and that unlink removes at the end.
  char tmpl[] = "/tmp/loop_file_XXXXXX";
  int fd = ::mkstemp(tmpl);
  const std::string content = pattern(300000);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ServerConfig cfg;
  cfg.metrics = true;
  LoopServer server(cfg);
  // Set before the client sends /file, so the request that follows serves this file.
  server.service.file_path = tmpl;
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/file")));
  auto r = c.response();
  ASSERT_TRUE(r);
  // The body length is the response size minus the head through the blank line (find + 4 skips
  // "\r\n\r\n"); matching content.size() shows the whole file arrived.
  ASSERT_EQ(r->size() - (r->find("\r\n\r\n") + 4), content.size());
  ASSERT_TRUE(c.send(get("/__metrics")));
  auto page = c.response();
  ASSERT_TRUE(page);
  // The counter must equal the full first response, head plus file body, so bytes sent by sendfile
  // are added like header bytes; the page's own bytes are not in it yet.
  EXPECT_NE(page->find("\nhttp_bytes_sent_total " + std::to_string(r->size()) + "\n"), std::string::npos) << *page;
  ::unlink(tmpl);
}

// One connection walks through a series of requests, and the counters are checked against a
// running total after each step.
TEST(EventLoop, MetricsPage) {
  ServerConfig cfg;
  cfg.metrics = true;
  LoopServer server(cfg);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/__metrics", "Connection: close\r\n")));
  auto r = c.response();
  ASSERT_TRUE(r);
  // Fresh counters: the page's own request is not counted yet; one accept and one active
  // connection come from this client, which also holds one of the 1024 pool slots, leaving 1023.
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
      "http_pool_capacity 1024\n"
      "# HELP qv_bus_lane_dropped_total Bus publications dropped for this loop's lane while it was full\n"
      "# TYPE qv_bus_lane_dropped_total counter\n"
      "qv_bus_lane_dropped_total 0\n"
      "# HELP qv_bus_forwards_dropped_total Bus publications not passed on to executor lanes (too far behind, or gone)\n"
      "# TYPE qv_bus_forwards_dropped_total counter\n"
      "qv_bus_forwards_dropped_total 0\n";
  // "connection: close" from the client does not close the metrics page.
  EXPECT_EQ(without_date(*r), "HTTP/1.1 200 OK\r\nserver: vintra_http\r\n"
                              "content-type: text/plain; version=0.0.4; charset=utf-8\r\n"
                              "connection: keep-alive\r\ncontent-length: " +
                                  std::to_string(page.size()) + "\r\ndate: *\r\n\r\n" + page);
  // Later byte totals are built by adding each response's size to this one.
  const int64_t first_bytes = static_cast<int64_t>(r->size());
  // Counted after it was sent; a 404, a HEAD, a query and a POST all count.
  ASSERT_TRUE(c.send(get("/missing") + "HEAD /__metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The 404 and the HEAD were pipelined in one send and are read back in order.
  auto missing = c.response();
  ASSERT_TRUE(missing);
  // Only the head is read, since a HEAD carries no body; the find confirms that no page text
  // followed it.
  auto head = c.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->find("http_requests_total"), std::string::npos);
  // The HEAD's content-length is that of the full page it did not send.
  std::string unsent = page;
  // put replaces a metric's "0" with a value; at points at the leading "\n", so at + 1 +
  // line.size() + 1 lands on that zero. For "http_requests_total" (19 characters) the zero sits at
  // at + 21. A failed ASSERT here returns only from the lambda.
  auto put = [&unsent](const std::string& line, const std::string& value) {
    const auto at = unsent.find("\n" + line + " 0\n");
    ASSERT_NE(at, std::string::npos) << line;
    unsent.replace(at + 1 + line.size() + 1, 1, value);
  };
  // When the HEAD is answered, the counters cover the first page and the 404: two requests, one
  // 2xx, one 4xx, and the bytes of both responses.
  put("http_requests_total", "2");
  put("http_responses_total{status=\"2xx\"}", "1");
  put("http_responses_total{status=\"4xx\"}", "1");
  put("http_bytes_sent_total", std::to_string(first_bytes + static_cast<int64_t>(missing->size())));
  const auto cl_at = head->find("\r\ncontent-length: ");
  ASSERT_NE(cl_at, std::string::npos);
  // cl_at + 18 skips "\r\ncontent-length: "; stoul stops at the "\r" that follows the digits.
  EXPECT_EQ(std::stoul(head->substr(cl_at + 18)), unsent.size());
  // A query string and a POST with an empty body still reach the page.
  ASSERT_TRUE(c.send("POST /__metrics?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  r = c.response();
  ASSERT_TRUE(r);
  // Three requests so far: the first page, the 404 and the HEAD; this POST is counted only after
  // it is sent.
  EXPECT_NE(r->find("\nhttp_requests_total 3\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_responses_total{status=\"2xx\"} 2\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_responses_total{status=\"4xx\"} 1\n"), std::string::npos);
  // The HEAD adds only its head bytes, because that is all it sent.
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
  // Five requests: the first page, the 404, the HEAD, the POST and the /__metrics/ 404.
  EXPECT_NE(r->find("\nhttp_requests_total 5\n"), std::string::npos);
  // An early error is no counted response; its close is counted.
  {
    // A second client adds a second accept; its malformed method gets an early 400, and the server
    // closes the connection.
    Client bad(server.port());
    ASSERT_TRUE(bad.send("G(T / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(status_line(bad.response()), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(closed_without_bytes(bad));
  }
  ASSERT_TRUE(c.send(get("/__metrics")));
  r = c.response();
  ASSERT_TRUE(r);
  // Six requests: the earlier five plus the percent-encoded page. The two 4xx are the two 404s,
  // because the early 400 is not counted.
  EXPECT_NE(r->find("\nhttp_requests_total 6\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("\nhttp_responses_total{status=\"4xx\"} 2\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_accepts_total 2\n"), std::string::npos);
  EXPECT_NE(r->find("\nhttp_closes_total 1\n"), std::string::npos);
}

// Without cfg.metrics the path is routed to the service like any other and gets a 404.
TEST(EventLoop, MetricsOffIsAnOrdinaryPath) {
  LoopServer server;
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/__metrics")));
  EXPECT_EQ(status_line(c.response()), "HTTP/1.1 404 Not Found");
}

TEST(EventLoop, AccessLogLines) {
  ServerConfig cfg;
  cfg.access_log = true;
  // The server's output is read back through output() after stop.
  LoopServer server(cfg, true);
  Client c(server.port());
  // The third request has no Host header; it gets a 400 and writes no access line.
  ASSERT_TRUE(c.send(get("/?q=1") + post("/echo", "xyz") + "GET /a%20b HTTP/1.1\r\n\r\n"));
  auto r1 = c.response(), r2 = c.response(), r3 = c.response();
  ASSERT_TRUE(r1 && r2 && r3);
  // Stopping first makes sure every line has been written before the output is read.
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
    // 6 is the length of the {"ts": prefix; if i is still 6, no digits followed it.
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
  // The digits of dur_us are replaced with "*" so the line can be compared exactly. The search for
  // '"' starts at 10, past the 10-character key, and finds the closing quote:
  // "dur_us":"42","bytes" becomes "dur_us":"*","bytes".
  auto strip_dur = [&](const std::string& line) {
    std::string t = dur_tail(line);
    auto q = t.find('"', 10);
    return line.substr(0, line.size() - t.size()) + "\"dur_us\":\"*" + t.substr(q);
  };
  // The query string is dropped from the logged path: "/?q=1" is logged as "/".
  EXPECT_TRUE(shape(strip_dur(lines[1]), ",\"level\":\"INFO\",\"msg\":\"access\",\"method\":\"GET\",\"path\":\"/\","
                                         "\"status\":\"200\",\"dur_us\":\"*\",\"bytes\":\"" + bytes1 + "\"}"))
      << lines[1];
  EXPECT_TRUE(shape(strip_dur(lines[2]), ",\"level\":\"INFO\",\"msg\":\"access\",\"method\":\"POST\",\"path\":\"/echo\","
                                         "\"status\":\"200\",\"dur_us\":\"*\",\"bytes\":\"" + bytes2 + "\"}"))
      << lines[2];
  EXPECT_EQ(status_line(r3), "HTTP/1.1 400 Bad Request");
}

// Without a header time-out the later requests of a connection are still
// timed from their own start in the access log.
TEST(EventLoop, AccessLogDurationWithoutHeaderTimeout) {
  ServerConfig cfg;
  cfg.access_log = true;
  // A header_timeout of 0 turns that timer off. The pipelined requests below must still get
  // durations measured from their own start.
  cfg.header_timeout = 0;
  LoopServer server(cfg, true);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(c.response());
  // Two requests arrive together after the first one; the second starts only after the first is
  // answered.
  ASSERT_TRUE(c.send(get("/") + get("/")));
  ASSERT_TRUE(c.response());
  ASSERT_TRUE(c.response());
  server.stop();
  const std::string out = server.output();
  int lines = 0;
  // Each occurrence of the dur_us key counts as one line; at += 10 moves past the key to the
  // digits.
  for (size_t at = 0; (at = out.find("\"dur_us\":\"", at)) != std::string::npos; ++lines) {
    at += 10;
    const int64_t dur = std::stoll(out.substr(at, out.find('"', at) - at));
    EXPECT_LT(dur, 10000000) << out;  // far below the clock's own value
  }
  // There are three access lines, one for each request sent.
  EXPECT_EQ(lines, 3);
}

}  // namespace
