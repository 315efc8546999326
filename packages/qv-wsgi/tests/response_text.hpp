#pragma once
// A response's parts as text, for comparing with expected bytes.
#include <string>
#include <string_view>
#include <vector>

#include "vintra_http/http/response.hpp"

namespace qv_test {

using vintra_http::http::response::HTTPResponse;

inline std::string body_of(const HTTPResponse& r) { return std::string(r.body.begin(), r.body.end()); }

inline std::string header(const HTTPResponse& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? v->to_string() : std::string("<absent>");
}

// The wire bytes, with a fixed date so that they compare exactly.
inline std::string wire(HTTPResponse r) {
  r.headers.set("date", "D");
  std::vector<uint8_t> out = HTTPResponse::encode(std::move(r));
  return std::string(out.begin(), out.end());
}

}  // namespace qv_test
