#pragma once
// HTTP dates in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
#include <cstdint>
#include <string>

namespace vintra_http::http::date {

// Formats a Unix time in UTC. A time the C library cannot break down gives
// the epoch's text.
std::string http_date_from_unix(int64_t seconds);

}  // namespace vintra_http::http::date
