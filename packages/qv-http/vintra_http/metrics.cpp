/*
 * Keeps server counters and renders them in the Prometheus text format. count_response updates the
 * request, byte and status-class counters and the active-connection gauge for each answer sent.
 * to_text writes every value after its HELP and TYPE lines, in a fixed order, sizing the string
 * exactly before filling it. Several fields, such as accepts_total or the pool and bus figures,
 * are read here but not set by any code in this file.
 */
#include "vintra_http/metrics.hpp"

#include <charconv>
#include <string_view>

namespace vintra_http::metrics {

void ServerMetrics::count_response(int64_t status, int64_t bytes_sent, int64_t active) {
  // This is a gauge, so it is overwritten with the caller's current count, not added to.
  active_connections = active;
  requests_total += 1;
  bytes_sent_total += bytes_sent;
  // Floor division: a negative status must not land in a class.
  int64_t cls = status / 100 - ((status % 100 != 0 && status < 0) ? 1 : 0);
  switch (cls) {
    case 2: responses_2xx += 1; break;
    case 3: responses_3xx += 1; break;
    case 4: responses_4xx += 1; break;
    case 5: responses_5xx += 1; break;
    default: break;
  }
}

namespace {

// Only the first entry of a metric family carries the HELP and TYPE lines in its head. The 3xx to
// 5xx entries hold just their sample prefix and share the 2xx header.
struct Piece {
  std::string_view head;  // lines up to the metric name and its space
  int64_t value;
};

size_t decimal(char* buf, int64_t v) {
  // A 24-byte buffer holds any int64 value, which needs at most 20 characters, so to_chars never
  // runs out of room and r.ptr always marks the end.
  auto r = std::to_chars(buf, buf + 24, v);
  return static_cast<size_t>(r.ptr - buf);
}

}  // namespace

std::string ServerMetrics::to_text() const {
  const Piece pieces[] = {
      {"# HELP http_requests_total Total HTTP requests received\n"
       "# TYPE http_requests_total counter\n"
       "http_requests_total ",
       requests_total},
      {"# HELP http_responses_total HTTP responses by status class\n"
       "# TYPE http_responses_total counter\n"
       "http_responses_total{status=\"2xx\"} ",
       responses_2xx},
      {"http_responses_total{status=\"3xx\"} ", responses_3xx},
      {"http_responses_total{status=\"4xx\"} ", responses_4xx},
      {"http_responses_total{status=\"5xx\"} ", responses_5xx},
      {"# HELP http_active_connections Current open connections\n"
       "# TYPE http_active_connections gauge\n"
       "http_active_connections ",
       active_connections},
      {"# HELP http_bytes_sent_total Total bytes sent in responses\n"
       "# TYPE http_bytes_sent_total counter\n"
       "http_bytes_sent_total ",
       bytes_sent_total},
      {"# HELP http_accepts_total Total connections accepted\n"
       "# TYPE http_accepts_total counter\n"
       "http_accepts_total ",
       accepts_total},
      {"# HELP http_closes_total Total connections closed\n"
       "# TYPE http_closes_total counter\n"
       "http_closes_total ",
       closes_total},
      {"# HELP http_pool_available Available connection pool slots\n"
       "# TYPE http_pool_available gauge\n"
       "http_pool_available ",
       pool_available},
      {"# HELP http_pool_capacity Total connection pool capacity\n"
       "# TYPE http_pool_capacity gauge\n"
       "http_pool_capacity ",
       pool_capacity},
      {"# HELP qv_bus_lane_dropped_total Bus publications dropped for this loop's lane while it was full\n"
       "# TYPE qv_bus_lane_dropped_total counter\n"
       "qv_bus_lane_dropped_total ",
       bus_lane_dropped},
      {"# HELP qv_bus_forwards_dropped_total Bus publications not passed on to executor lanes (too far behind, or gone)\n"
       "# TYPE qv_bus_forwards_dropped_total counter\n"
       "qv_bus_forwards_dropped_total ",
       bus_forwards_dropped},
  };
  // Rendering every number before building the string makes `total` exact, so the reserve below is
  // the only allocation.
  char digits[sizeof pieces / sizeof pieces[0]][24];
  size_t lens[sizeof pieces / sizeof pieces[0]];
  size_t total = 0;
  size_t i = 0;
  for (const Piece& p : pieces) {
    lens[i] = decimal(digits[i], p.value);
    // The one extra byte is the newline that ends each sample line.
    total += p.head.size() + lens[i] + 1;
    ++i;
  }
  std::string out;
  out.reserve(total);
  i = 0;
  // Lines come out in the order of the array, which also places each family's HELP and TYPE lines
  // before its samples.
  for (const Piece& p : pieces) {
    out.append(p.head);
    out.append(digits[i], lens[i]);
    out.push_back('\n');
    ++i;
  }
  return out;
}

}  // namespace vintra_http::metrics
