#pragma once
// Small text helpers shared by the parsers.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vintra_http::strings {

// Start of every occurrence of `pattern` in `text`, increasing; overlapping
// occurrences are all listed. An empty pattern matches nowhere.
std::vector<int64_t> find_all(std::string_view text, std::string_view pattern);

}  // namespace vintra_http::strings
