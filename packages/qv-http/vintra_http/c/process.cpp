/*
 * Wraps waitpid so that interrupted calls are retried and the outcome comes back either as a pid
 * and status or as an error.
 */
#include "vintra_http/c/process.hpp"

#include <sys/wait.h>

#include <cerrno>

#include "vintra_http/c/errno_text.hpp"

namespace vintra_http::c::process {

utils::Result<WaitResult, utils::Error> waitpid_blocking(int pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, 0);
    // Any result other than -1 is returned as it is, so WNOHANG's 0 reaches the caller as {0, 0}.
    if (r != -1) return WaitResult{r, status};
    if (errno != EINTR) return utils::Err{errno_text::errno_error("waitpid() failed, errno: ", errno)};
  }
}

utils::Result<WaitResult, utils::Error> waitpid_nonblocking() {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r != -1) return WaitResult{r, status};
    // Having no child at all is reported as a value, {-1, 0}, rather than as an error.
    if (errno == ECHILD) return WaitResult{-1, 0};
    if (errno != EINTR)
      return utils::Err{errno_text::errno_error("waitpid(WNOHANG) failed, errno: ", errno)};
  }
}

}  // namespace vintra_http::c::process
