/*
 * Converts request bytes for the WSGI environ. Latin-1 bytes become UTF-8, so decoding gives one
 * code point per byte. Header names become CGI keys, with names that would collide or steer
 * outgoing requests refused.
 */
#include "qv_wsgi/bridge/environ.hpp"

#include <cstdint>

namespace qv_wsgi::environ {

void append_latin1_as_utf8(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Two-byte UTF-8 form of the code point equal to the byte: 0xE9 gives 0xC3 0xA9, which is
      // U+00E9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
}

bool _bytes_equal(std::string_view a, std::string_view b) { return a == b; }

bool is_ascii(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

bool cgi_key(std::string& out, std::string_view name) {
  // Cleared first, so a refused name leaves `out` empty.
  out.clear();
  if (_bytes_equal(name, "proxy")) return false;
  if (name.find('_') != std::string_view::npos) return false;
  // The comparisons are exact and case-sensitive; for example, "x-real-ip" becomes
  // "HTTP_X_REAL_IP".
  if (!_bytes_equal(name, "content-type") && !_bytes_equal(name, "content-length")) out += "HTTP_";
  for (char c : name) {
    auto b = static_cast<uint8_t>(c);
    if (c == '-') {
      out.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (b >= 0x80) {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace qv_wsgi::environ
