#pragma once
// What the event loop tests share: the test service's plain answer, small
// limits, a POST builder and checks of what came back.
#include <optional>
#include <string>
#include <string_view>

#include "loop_harness.hpp"

namespace loop_test {

inline const std::string kHello =
    "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ncontent-type: text/plain\r\nconnection: keep-alive\r\n"
    "content-length: 13\r\ndate: *\r\n\r\nHello, World!";

inline ServerConfig small_limits() {
  ServerConfig c;
  c.max_body = 100;
  c.max_header_bytes = 300;
  c.max_uri_length = 50;
  c.max_buffered_bytes = 1000;
  return c;
}

inline std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

inline std::string status_line(const std::optional<std::string>& r) {
  if (!r) return "<closed>";
  return r->substr(0, r->find("\r\n"));
}

inline bool closed_without_bytes(Client& c) {
  bool closed = false;
  std::string rest = c.read_to_close(&closed);
  return closed && rest.empty();
}

}  // namespace loop_test
