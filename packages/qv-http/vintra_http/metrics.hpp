#pragma once
// Counters and gauges of one event loop and their Prometheus text page.
#include <cstdint>
#include <string>

namespace vintra_http::metrics {

struct ServerMetrics {
  int64_t requests_total = 0;
  int64_t responses_2xx = 0;
  int64_t responses_3xx = 0;
  int64_t responses_4xx = 0;
  int64_t responses_5xx = 0;
  int64_t active_connections = 0;
  int64_t bytes_sent_total = 0;
  int64_t accepts_total = 0;
  int64_t closes_total = 0;
  int64_t pool_available = 0;
  int64_t pool_capacity = 0;
  // Publications lost to this loop: dropped for its bus lane by publishers
  // (the lane was full), and not passed on to its executor lanes (too far
  // behind, or gone).
  int64_t bus_lane_dropped = 0;
  int64_t bus_forwards_dropped = 0;

  // Counts one fully sent response: its status class, its bytes and the
  // open-connection count after it.
  void count_response(int64_t status, int64_t bytes_sent, int64_t active);

  // The page body, Prometheus text exposition format 0.0.4.
  std::string to_text() const;
};

}  // namespace vintra_http::metrics
