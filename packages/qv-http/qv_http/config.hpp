#pragma once
// The QV_* environment variables with their defaults. Built fresh wherever it
// is needed; nothing caches it, so a test can change the environment between
// two constructions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv_http::config {

// Removes ASCII white space (space, tab, CR, LF, VT, FF) at both ends; the
// environment and the command line trim their values the same way.
std::string_view strip(std::string_view s);

struct AppConfig {
  std::string host = "0.0.0.0";        // QV_HOST
  int64_t port = 8000;                 // QV_PORT
  int64_t workers = 1;                 // QV_WORKERS; 0 gives the default 1
  int64_t threads = 1;                 // QV_THREADS
  int64_t blocking_threads = 0;        // QV_BLOCKING_THREADS
  bool workers_set = false;            // QV_WORKERS non-empty
  bool threads_set = false;            // QV_THREADS non-empty
  bool blocking_threads_set = false;   // QV_BLOCKING_THREADS non-empty
  bool access_log = false;             // QV_ACCESS_LOG "true" or "1"
  int64_t sse_heartbeat_ms = 15000;    // QV_SSE_HEARTBEAT_MS, 0 = off
  int64_t app_tick_ms = 0;             // QV_APP_TICK_MS, below 1 = off

  // Each numeric variable that is set (not empty) but not a number, as
  // {name, value}, in reading order; the default stands in for it.
  std::vector<std::pair<std::string, std::string>> not_numbers;
  // QV_PORT's text when it is a number above 65535 (the port then stays
  // the default), else empty.
  std::string port_out_of_range;

  // Reads the environment; never fails (a refused value gives the default
  // and is recorded above for start-up to report).
  explicit AppConfig(int64_t default_port);
};

// The line start-up prints for a variable that is not a number.
std::string not_a_number_line(std::string_view name, std::string_view value);

// Unset or empty: `def`. Otherwise the value must be nothing but ASCII digits
// (no sign, no spaces) and fit a signed 64-bit integer, else `def`.
int64_t _parse_int_env(std::string_view name, int64_t def);

// The message for both --threads and --workers at 2 or more, else nothing.
std::optional<std::string> threads_conflict(int64_t workers, int64_t threads);

}  // namespace qv_http::config
