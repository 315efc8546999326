#pragma once
#include <utility>

#include "vintra_http/utils/error.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::c::pipe {

// One pipe(): (read end, write end), both blocking; the caller decides the
// flags. Plain error "pipe() failed, errno: " and the errno's description.
utils::Result<std::pair<int, int>, utils::Error> create_shutdown_pipe();

}  // namespace vintra_http::c::pipe
