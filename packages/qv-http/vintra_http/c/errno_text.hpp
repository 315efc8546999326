#pragma once
// The C library's description of an errno, obtained without the shared
// buffer of strerror so that several loops may fail at once.
#include <string>
#include <string_view>

#include "vintra_http/utils/error.hpp"

namespace vintra_http::c::errno_text {

// The strerror text of `err`, such as "Connection reset by peer".
std::string describe_errno(int err);

// A plain error whose message is `prefix` followed by the description.
utils::Error errno_error(std::string_view prefix, int err);

}  // namespace vintra_http::c::errno_text
