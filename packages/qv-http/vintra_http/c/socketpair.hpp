#pragma once
#include <utility>

#include "vintra_http/utils/error.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::c::socketpair {

// socketpair(AF_UNIX, SOCK_DGRAM, 0): both ends blocking, no options set.
// Plain error "socketpair() failed, errno: " and the errno's description.
utils::Result<std::pair<int, int>, utils::Error> socketpair_dgram();

}  // namespace vintra_http::c::socketpair
