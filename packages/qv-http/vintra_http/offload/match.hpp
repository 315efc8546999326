#pragma once
// Choosing a mount or lane by the longest URL prefix a path lies under.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vintra_http::offload {

// Index of the longest prefix p with path == p or path starting with p
// followed by "/"; the first of equally long matches; -1 when none matches.
// Byte-exact and case-sensitive; the empty prefix matches every path that
// begins with "/" (and the empty path).
int64_t match_path_prefix(const std::vector<std::string>& prefixes, std::string_view path);

}  // namespace vintra_http::offload
