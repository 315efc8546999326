#pragma once
#include "vintra_http/utils/error.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::c::process {

struct WaitResult {
  int pid;     // what waitpid returned
  int status;  // raw wait status
};

// waitpid(pid, &status, 0), retried after EINTR. Plain error "waitpid()
// failed, errno: " and the errno's description.
utils::Result<WaitResult, utils::Error> waitpid_blocking(int pid);

// waitpid(-1, &status, WNOHANG), retried after EINTR: {0, 0} when no child
// changed state, {-1, 0} when there is no child at all. Plain error
// "waitpid(WNOHANG) failed, errno: " and the errno's description.
utils::Result<WaitResult, utils::Error> waitpid_nonblocking();

}  // namespace vintra_http::c::process
