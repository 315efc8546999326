// Status lines and header names from applications: whatever comes in, the
// status code stays readable, nothing can split a line, and only token
// names are taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv_wsgi/bridge/environ.hpp"
#include "qv_wsgi/bridge/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = qv_wsgi::response::parse_status(in);
  if (line.code < 100 || line.code > 999) std::abort();
  for (char c : line.text) {
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
  }
  if (line.code == 500 && line.text != "Internal Server Error" && in.find(' ') == std::string_view::npos) {
    // A bare number has an empty reason; only a failed parse names the 500.
    if (!line.text.empty()) std::abort();
  }

  // A response header name is sent only when it is a token: visible ASCII
  // but the delimiters, which end a name or separate fields.
  constexpr std::string_view delimiters = "\"(),/:;<=>?@[\\]{}";
  bool refusable = in.empty();
  for (char c : in) {
    auto b = static_cast<uint8_t>(c);
    if (b <= 0x20 || b >= 0x7F || delimiters.find(c) != std::string_view::npos) refusable = true;
  }
  if (qv_wsgi::response::is_header_token(in) == refusable) std::abort();

  std::string key;
  if (qv_wsgi::environ::cgi_key(key, in)) {
    if (in.find('_') != std::string_view::npos || in == "proxy") std::abort();
    for (char c : key) {
      if (c == '-' || (c >= 'a' && c <= 'z')) std::abort();
    }
  }
  std::string utf8;
  qv_wsgi::environ::append_latin1_as_utf8(utf8, in);
  size_t high = 0;
  for (char c : in) high += static_cast<uint8_t>(c) >= 0x80;
  if (utf8.size() != in.size() + high) std::abort();
  return 0;
}
