/*
 * Checks ServerMetrics' text page: a fresh object with only the pool fields set must render one
 * exact page, and count_response must tally requests, status classes, bytes and the connection
 * gauge, which then show up in that page. The second test feeds in out-of-range statuses to show
 * they count as requests but fall in no class.
 */
#include "vintra_http/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using vintra_http::metrics::ServerMetrics;

namespace {

// Ten metric families, each a HELP line, a TYPE line and samples; responses has four labelled
// samples, so 3 + 6 + 8 × 3 = 33 lines.
const char* kFreshPage =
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
    "http_active_connections 0\n"
    "# HELP http_bytes_sent_total Total bytes sent in responses\n"
    "# TYPE http_bytes_sent_total counter\n"
    "http_bytes_sent_total 0\n"
    "# HELP http_accepts_total Total connections accepted\n"
    "# TYPE http_accepts_total counter\n"
    "http_accepts_total 0\n"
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

TEST(ServerMetrics, FreshPageIsThirtyThreeLines) {
  ServerMetrics m;
  // The pool gauges are the only non-zero values on the fresh page.
  m.pool_capacity = 1024;
  m.pool_available = 1023;
  std::string page = m.to_text();
  EXPECT_EQ(page, kFreshPage);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 33);
}

TEST(ServerMetrics, StatusClassesAndValues) {
  ServerMetrics m;
  struct {
    int64_t status, bytes;
  } sent[] = {{200, 10}, {204, 1}, {301, 2}, {404, 3}, {503, 4}, {101, 100}, {99, 5}, {600, 6}, {-200, 7}};
  // 101, 99, 600 and -200 fall in no class, yet each counts as a request and adds its bytes:
  // 10+1+2+3+4+100+5+6+7 = 138.
  for (auto& s : sent) m.count_response(s.status, s.bytes, 7);
  EXPECT_EQ(m.requests_total, 9);
  EXPECT_EQ(m.responses_2xx, 2);
  EXPECT_EQ(m.responses_3xx, 1);
  EXPECT_EQ(m.responses_4xx, 1);
  EXPECT_EQ(m.responses_5xx, 1);
  EXPECT_EQ(m.bytes_sent_total, 138);
  // The third argument is stored rather than added: nine calls with 7 leave 7, not 63.
  EXPECT_EQ(m.active_connections, 7);

  m.closes_total = -3;  // negative values keep their sign
  m.accepts_total = 9223372036854775807;
  std::string page = m.to_text();
  // The newline on each side makes each search match a whole line, so a longer value or name
  // cannot match.
  EXPECT_NE(page.find("\nhttp_requests_total 9\n"), std::string::npos);
  EXPECT_NE(page.find("\nhttp_responses_total{status=\"2xx\"} 2\n"), std::string::npos);
  EXPECT_NE(page.find("\nhttp_bytes_sent_total 138\n"), std::string::npos);
  EXPECT_NE(page.find("\nhttp_closes_total -3\n"), std::string::npos);
  EXPECT_NE(page.find("\nhttp_accepts_total 9223372036854775807\n"), std::string::npos);
}

}  // namespace
