#pragma once
// JSON string literals for the hand-written JSON of the access log and the
// doctor report.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv_core::json_escape {

// Appends `s` to `out` as a JSON string literal: quotes around it, '"', '\\',
// \n, \r, \t and the other control bytes (\u00XX) escaped. Valid UTF-8 passes
// unchanged; each byte that is not part of a valid UTF-8 sequence is written
// as \u00XX (its Latin-1 reading), so the output is always valid JSON.
void escape_json_string_into(std::string& out, std::string_view s);
void escape_json_string_into(std::vector<uint8_t>& out, std::string_view s);

}  // namespace qv_core::json_escape
