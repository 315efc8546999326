/*
 * Builds and prints one JSON access-log line per request. format_access writes ts as a bare
 * number, fixed level and msg strings, then method, path, status, dur_us and bytes. Every key and
 * value after ts goes through the JSON string escaper, so the three counters appear as quoted
 * strings while ts does not. log_access stamps the line with milliseconds from the monotonic
 * clock, which measure elapsed time rather than the time of day.
 */
#include "vintra_http/access_log.hpp"

#include <charconv>
#include <ctime>

#include "qv_core/json_escape.hpp"
#include "qv_core/out.hpp"

namespace vintra_http::access_log {

namespace {

void append_decimal(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  using qv_core::json_escape::escape_json_string_into;
  out.push_back(',');
  escape_json_string_into(out, key);
  out.push_back(':');
  escape_json_string_into(out, value);
}

// The returned view points into the caller's buffer. Reusing that one buffer works because
// append_pair copies the digits before the next call overwrites them.
std::string_view decimal_view(char (&buf)[24], int64_t v) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

std::string format_access(int64_t ts_ms, std::string_view method, std::string_view path, int64_t status,
                          int64_t dur_us, int64_t bytes) {
  using qv_core::json_escape::escape_json_string_into;
  std::string out;
  // Reserving 256 bytes up front is meant to cover typical lines in one allocation; longer paths
  // simply grow the string.
  out.reserve(256);
  out.append("{\"ts\":");
  append_decimal(out, ts_ms);
  out.append(",\"level\":");
  escape_json_string_into(out, "INFO");
  out.append(",\"msg\":");
  escape_json_string_into(out, "access");
  char buf[24];
  append_pair(out, "method", method);
  append_pair(out, "path", path);
  append_pair(out, "status", decimal_view(buf, status));
  append_pair(out, "dur_us", decimal_view(buf, dur_us));
  append_pair(out, "bytes", decimal_view(buf, bytes));
  out.push_back('}');
  return out;
}

void log_access(std::string_view method, std::string_view path, int64_t status, int64_t dur_us, int64_t bytes) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds and nanoseconds are folded into milliseconds. For example, 5 s and 250,000,000 ns
  // gives 5,000 + 250 = 5,250.
  const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  qv_core::print_line(format_access(ms, method, path, status, dur_us, bytes));
}

}  // namespace vintra_http::access_log
