#pragma once
// One cookie as a response sets it, and the key a response jar files it by.
#include <cstdint>
#include <optional>
#include <string>

namespace vintra_http::cookie::cookie {

// SameSite codes; any code other than None and Lax is written as "strict".
enum SameSite : uint8_t { SAME_SITE_NONE = 0, SAME_SITE_LAX = 1, SAME_SITE_STRICT = 2 };

struct Cookie {
  std::string name;
  std::string value;
  bool secure = false;
  bool http_only = false;
  bool partitioned = false;
  std::optional<uint8_t> same_site;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<int64_t> max_age;
};

// Cookies with the same name, domain and path occupy one jar entry.
struct ResponseCookieKey {
  std::string name;
  std::string domain;
  std::string path;

  friend bool operator==(const ResponseCookieKey&, const ResponseCookieKey&) = default;
};

}  // namespace vintra_http::cookie::cookie
