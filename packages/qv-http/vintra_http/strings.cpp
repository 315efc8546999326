/*
 * Lists every start offset of a pattern in a text; stepping one past each hit keeps overlaps, so
 * "aa" in "aaa" gives 0 and 1.
 */
#include "vintra_http/strings.hpp"

namespace vintra_http::strings {

std::vector<int64_t> find_all(std::string_view text, std::string_view pattern) {
  std::vector<int64_t> out;
  if (pattern.empty()) return out;
  size_t at = text.find(pattern);
  while (at != std::string_view::npos) {
    out.push_back(static_cast<int64_t>(at));
    at = text.find(pattern, at + 1);
  }
  return out;
}

}  // namespace vintra_http::strings
