#pragma once
// The access-log line: one JSON object per finished response, written to
// descriptor 1 in one write.
#include <cstdint>
#include <string>
#include <string_view>

namespace vintra_http::access_log {

// The line without its LF: keys ts, level, msg, method, path, status,
// dur_us, bytes; every value after ts is a JSON string. `ts_ms` is the
// monotonic clock in milliseconds.
std::string format_access(int64_t ts_ms, std::string_view method, std::string_view path, int64_t status,
                          int64_t dur_us, int64_t bytes);

// Builds the line at the current monotonic time and writes it with its LF.
// Never fails; a write error is ignored.
void log_access(std::string_view method, std::string_view path, int64_t status, int64_t dur_us, int64_t bytes);

}  // namespace vintra_http::access_log
