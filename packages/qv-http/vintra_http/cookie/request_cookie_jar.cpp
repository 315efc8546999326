/*
 * Parses cookie header values into a name-to-value map. Each value is cut at semicolons, each
 * piece is trimmed and split at its first equals sign, and set replaces any earlier value stored
 * under the same name.
 */
#include "vintra_http/cookie/request_cookie_jar.hpp"

namespace vintra_http::cookie::request_cookie_jar {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestCookieJar RequestCookieJar::from_header_values(const std::vector<std::string>& values) {
  RequestCookieJar jar;
  for (const std::string& v : values) jar.add_header_value(v);
  return jar;
}

void RequestCookieJar::add_header_value(std::string_view value) {
  while (true) {
    // With no ';' left, semi is npos and substr takes the rest, so the last piece is handled
    // before the loop breaks; "a=1; b" stores a and skips b.
    const size_t semi = value.find(';');
    const std::string_view piece = trim(value.substr(0, semi));
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view name = trim(piece.substr(0, eq));
        // Only the name is trimmed a second time; for the piece "a = 1" the name is "a" and the
        // value is " 1".
        if (!name.empty()) set(std::string(name), std::string(piece.substr(eq + 1)));
      }
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
}

std::optional<std::string_view> RequestCookieJar::get(std::string_view name) const {
  auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace vintra_http::cookie::request_cookie_jar
