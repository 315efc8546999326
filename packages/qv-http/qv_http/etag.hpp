#pragma once
// Weak validators for static files: built from size and modification time
// only, so a 304 needs no read of the file.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv_http::etag {

// W/"<size>-<mtime in nanoseconds>".
std::string weak_etag(int64_t size, int64_t mtime_ns);

// Seconds * 1e9 + nanoseconds of a modification time.
int64_t mtime_nanoseconds(int64_t seconds, int64_t nanoseconds);

// Whether an If-None-Match value matches `etag`: "*" matches, an empty
// value does not, otherwise any comma-separated element, trimmed of spaces
// and tabs, equal to the tag byte for byte.
bool if_none_match(std::string_view header_value, std::string_view etag);

}  // namespace qv_http::etag
