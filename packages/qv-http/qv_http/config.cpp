/*
 * Reads the QV_* environment into an AppConfig, where a number is accepted only as plain ASCII
 * digits fitting a signed 64-bit integer. One digit check, digits_value, backs both _parse_int_env
 * and the constructor's number lambda. The lambda also records each refused value in not_numbers,
 * so start-up can print not_a_number_line for it instead of failing. The host is trimmed, with an
 * empty host meaning every interface and "localhost" mapped to 127.0.0.1.
 */
#include "qv_http/config.hpp"

#include <cstdint>
#include <cstdlib>

namespace qv_http::config {

namespace {

// The getenv result is copied at once; unset and set-to-empty both come back as "", which every
// caller treats as "use the default".
std::string env_or_empty(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Nothing but ASCII digits, within a signed 64-bit integer.
std::optional<int64_t> digits_value(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Too many digits for 64 bits is refused like any other bad value.
    if (n > (INT64_MAX - d) / 10) return std::nullopt;
    // Worked bound: with n = 922337203685477580, d = 7 passes (n equals (INT64_MAX-7)/10) and
    // gives exactly INT64_MAX, while d = 8 is refused.
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

int64_t _parse_int_env(std::string_view name, int64_t def) {
  std::string v = env_or_empty(name);
  if (v.empty()) return def;
  return digits_value(v).value_or(def);
}

std::string not_a_number_line(std::string_view name, std::string_view value) {
  // The value is shown as it is, except bytes that would break the line.
  std::string shown;
  for (unsigned char c : value) {
    // Control bytes and DEL become \x plus two lowercase hex digits (a tab is \x09); bytes from
    // 0x80 up pass through unchanged.
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return "qvserve: " + std::string(name) + "='" + shown + "' is not a number; it is ignored";
}

AppConfig::AppConfig(int64_t default_port) {
  std::string raw_host = env_or_empty("QV_HOST");
  std::string_view h = strip(raw_host);
  // An empty or all-white-space QV_HOST binds every interface.
  if (h.empty()) {
    host = "0.0.0.0";
  } else if (h == "localhost") {
    host = "127.0.0.1";
  } else {
    host = std::string(h);
  }
  // This differs from _parse_int_env only in recording a set but refused value, in reading order.
  auto number = [this](const char* name, int64_t def) {
    const std::string v = env_or_empty(name);
    if (v.empty()) return def;
    const std::optional<int64_t> n = digits_value(v);
    if (!n) not_numbers.emplace_back(name, v);
    return n.value_or(def);
  };
  port = number("QV_PORT", default_port);
  // A port above 65535 is a valid number, so it is not in not_numbers; it is kept apart and
  // replaced. No sign is accepted, so a negative value cannot get here.
  if (port > 65535) {
    port_out_of_range = env_or_empty("QV_PORT");
    port = default_port;
  }
  workers = number("QV_WORKERS", 1);
  // Zero workers would leave a supervisor with nothing to serve (--reload
  // ended at once); the variable's 0 means "the default", one.
  if (workers < 1) workers = 1;
  threads = number("QV_THREADS", 1);
  blocking_threads = number("QV_BLOCKING_THREADS", 0);
  // These flags test only non-emptiness, so a set but refused value still counts as set.
  workers_set = !env_or_empty("QV_WORKERS").empty();
  threads_set = !env_or_empty("QV_THREADS").empty();
  blocking_threads_set = !env_or_empty("QV_BLOCKING_THREADS").empty();
  std::string log = env_or_empty("QV_ACCESS_LOG");
  // Any other text, such as "TRUE" or "yes", leaves the access log off.
  access_log = log == "true" || log == "1";
  sse_heartbeat_ms = number("QV_SSE_HEARTBEAT_MS", 15000);
  app_tick_ms = number("QV_APP_TICK_MS", 0);
}

std::optional<std::string> threads_conflict(int64_t workers, int64_t threads) {
  // Both values must be at least 2; workers=4 with threads=1 gives no conflict.
  if (workers < 2 || threads < 2) return std::nullopt;
  return "QV_THREADS and QV_WORKERS are mutually exclusive; set one of them (workers=" +
         std::to_string(workers) + ", threads=" + std::to_string(threads) + ")";
}

}  // namespace qv_http::config
