#pragma once
// Cookies a request sent: one value per name.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintra_http::cookie::request_cookie_jar {

class RequestCookieJar {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  RequestCookieJar() = default;

  // Builds a jar from the values of the request's cookie header lines, in
  // order; a later pair with the same name replaces the earlier value.
  static RequestCookieJar from_header_values(const std::vector<std::string>& values);

  // Adds the pairs of one cookie header value: pieces split at ";" and
  // trimmed, each split at its first "="; pieces without "=" or with an
  // empty name are skipped. The value is kept as written after "=".
  void add_header_value(std::string_view value);

  void set(std::string name, std::string value) { map_[std::move(name)] = std::move(value); }
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return map_.find(name) != map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

}  // namespace vintra_http::cookie::request_cookie_jar
