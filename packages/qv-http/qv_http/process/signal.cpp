/*
 * Turns SIGTERM and SIGINT into one byte on a self-pipe. The handler writes to the write end kept
 * in a global slot, and the caller watches the returned read end. Installation makes the write end
 * non-blocking and stores it before installing either handler. If an install fails, it restores
 * the default actions, clears the slot and closes both ends.
 */
#include "qv_http/process/signal.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "qv_http/global_slot.hpp"

namespace qv_http::signal {

namespace {
std::string errno_text(const char* call, int err) {
  return std::string(call) + " failed, errno: " + std::strerror(err);
}
}  // namespace

void _shutdown_handler(int) {
  // The interrupted code may be between a failing call and its errno check.
  int saved = errno;
  int64_t fd = global_slot::_shutdown_fd_slot()->load(std::memory_order_relaxed);
  // A slot of 0 means no pipe is published, so a signal arriving then writes nothing.
  if (fd != 0) {
    char bang = '!';
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(fd), &bang, 1);
  }
  errno = saved;
}

int _install_shutdown_signals(SignalFn install) {
  int fds[2];
  if (::pipe(fds) != 0) throw SignalError(errno_text("pipe()", errno));
  int rd = fds[0], wr = fds[1];
  // A full pipe already holds a pending stop; the handler must never block.
  int flags = ::fcntl(wr, F_GETFL);
  const char* failed = nullptr;
  if (flags < 0) {
    failed = "fcntl F_GETFL";
  } else if (::fcntl(wr, F_SETFL, flags | O_NONBLOCK) < 0) {
    failed = "fcntl F_SETFL";
  }
  if (failed) {
    int err = errno;
    ::close(rd);
    ::close(wr);
    throw SignalError(errno_text(failed, err));
  }
  auto* slot = global_slot::_shutdown_fd_slot();
  // Stored first, so a signal that arrives as soon as a handler is in place already finds the
  // pipe.
  slot->store(wr);
  if (install(SIGTERM, _shutdown_handler) == SIG_ERR ||
      install(SIGINT, _shutdown_handler) == SIG_ERR) {
    install(SIGTERM, SIG_DFL);
    install(SIGINT, SIG_DFL);
    slot->store(0);
    ::close(wr);
    ::close(rd);
    return -1;
  }
  return rd;
}

int install_shutdown_signals() { return _install_shutdown_signals(&::signal); }

}  // namespace qv_http::signal
