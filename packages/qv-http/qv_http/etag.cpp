/*
 * Builds weak ETags from a file's size and modification time, and tests them against an
 * If-None-Match list by splitting it on commas.
 */
#include "qv_http/etag.hpp"

#include "vintra_http/io/bytes.hpp"

namespace qv_http::etag {

std::string weak_etag(int64_t size, int64_t mtime_ns) {
  // Formatted on the stack: one allocation for the result at most.
  char buf[64] = {'W', '/', '"'};
  size_t n = 3;
  n += static_cast<size_t>(vintra_http::io::bytes::format_int64(size, buf + n));
  buf[n++] = '-';
  n += static_cast<size_t>(vintra_http::io::bytes::format_int64(mtime_ns, buf + n));
  buf[n++] = '"';
  return std::string(buf, n);
}

int64_t mtime_nanoseconds(int64_t seconds, int64_t nanoseconds) {
  // For example, 1 second and 5 nanoseconds give 1000000005.
  return seconds * 1000000000 + nanoseconds;
}

namespace {
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool if_none_match(std::string_view header_value, std::string_view etag) {
  // "*" matches only as the whole value; " *" or "*, x" go through the list comparison.
  if (header_value == "*") return true;
  if (header_value.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t comma = header_value.find(',', start);
    // For the last element comma is npos and substr takes the rest; an empty element, as in
    // "a,,b", compares "" with the tag.
    std::string_view part = header_value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (trim_blanks(part) == etag) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace qv_http::etag
