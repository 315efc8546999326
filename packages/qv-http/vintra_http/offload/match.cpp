/*
 * Picks a route by the longest prefix that matches the path at a '/' boundary.
 */
#include "vintra_http/offload/match.hpp"

namespace vintra_http::offload {

int64_t match_path_prefix(const std::vector<std::string>& prefixes, std::string_view path) {
  int64_t best = -1;
  int64_t best_length = -1;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    std::string_view p = prefixes[i];
    const auto len = static_cast<int64_t>(p.size());
    // Prefixes no longer than the best so far are skipped, so the earlier of equal matches wins.
    if (len <= best_length) continue;
    if (path.substr(0, p.size()) != p) continue;
    // "/api" matches "/api" and "/api/x" but not "/apix".
    if (path.size() > p.size() && path[p.size()] != '/') continue;
    best = static_cast<int64_t>(i);
    best_length = len;
  }
  return best;
}

}  // namespace vintra_http::offload
