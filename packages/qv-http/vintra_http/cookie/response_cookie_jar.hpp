#pragma once
// Cookies a response sets: keyed cookies in insertion order, then the raw
// set-cookie values an application gave, in its order.
#include <string>
#include <utility>
#include <vector>

#include "vintra_http/cookie/cookie.hpp"
#include "vintra_http/io/bytes.hpp"

namespace vintra_http::cookie::response_cookie_jar {

using cookie::Cookie;
using cookie::ResponseCookieKey;

class ResponseCookieJar {
 public:
  ResponseCookieJar() = default;

  // Files `c` under (name, domain, path); an existing entry with that key
  // takes the new cookie and keeps its place.
  void set(Cookie c);
  // One complete set-cookie value, written exactly as given.
  void add_raw(std::string value) { raw_.push_back(std::move(value)); }

  const std::vector<std::pair<ResponseCookieKey, Cookie>>& keyed() const { return keyed_; }
  const std::vector<std::string>& raw() const { return raw_; }
  bool empty() const { return keyed_.empty() && raw_.empty(); }
  void clear();

  // One "set-cookie: ...\r\n" line per keyed cookie, then per raw value.
  // Nothing is escaped here: values holding CR or LF must be refused where
  // they enter.
  void write_to(io::bytes::ByteWriter& writer) const;

 private:
  std::vector<std::pair<ResponseCookieKey, Cookie>> keyed_;
  std::vector<std::string> raw_;
};

}  // namespace vintra_http::cookie::response_cookie_jar
