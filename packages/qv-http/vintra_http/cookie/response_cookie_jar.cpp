/*
 * Holds response cookies as a vector of key and cookie pairs searched linearly, so a replaced
 * cookie keeps its position, plus raw set-cookie values. write_to emits every keyed cookie with
 * its attributes in a fixed order, then every raw value.
 */
#include "vintra_http/cookie/response_cookie_jar.hpp"

namespace vintra_http::cookie::response_cookie_jar {

void ResponseCookieJar::set(Cookie c) {
  // An absent domain or path keys as an empty string, so a cookie with no path and one with an
  // empty path share one entry.
  ResponseCookieKey key{c.name, c.domain.value_or(""), c.path.value_or("")};
  for (auto& entry : keyed_) {
    if (entry.first == key) {
      entry.second = std::move(c);
      return;
    }
  }
  keyed_.emplace_back(std::move(key), std::move(c));
}

void ResponseCookieJar::clear() {
  keyed_.clear();
  raw_.clear();
}

void ResponseCookieJar::write_to(io::bytes::ByteWriter& w) const {
  for (const auto& [key, c] : keyed_) {
    // Attributes follow in a fixed order: Max-Age, Domain, Path, Secure, HttpOnly, SameSite,
    // Partitioned.
    w.write("set-cookie", ": ", c.name, "=", c.value);
    if (c.max_age) w.write("; Max-Age=", *c.max_age);
    if (c.domain) w.write("; Domain=", *c.domain);
    if (c.path) w.write("; Path=", *c.path);
    if (c.secure) w.write("; Secure");
    if (c.http_only) w.write("; HttpOnly");
    if (c.same_site) {
      const uint8_t s = *c.same_site;
      w.write("; SameSite=", s == cookie::SAME_SITE_NONE ? "none" : s == cookie::SAME_SITE_LAX ? "lax" : "strict");
    }
    if (c.partitioned) w.write("; Partitioned");
    w.write("\r\n");
  }
  for (const std::string& v : raw_) w.write("set-cookie", ": ", v, "\r\n");
}

}  // namespace vintra_http::cookie::response_cookie_jar
