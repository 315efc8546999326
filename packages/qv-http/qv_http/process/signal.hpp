#pragma once
// The shutdown self-pipe of a serving process: SIGTERM and SIGINT each write
// one "!" to it, and the event loop that watches the read end starts its
// graceful stop.
#include <csignal>
#include <stdexcept>

namespace qv_http::signal {

// Creating the pipe failed; what() is "pipe() failed, errno: <description>"
// (or the fcntl text when the write end could not be made non-blocking).
class SignalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the read end of the shutdown pipe, or -1 when the handlers could
// not be installed (the signals then keep their default action). The write
// end is non-blocking, so the handler never waits on a full pipe.
int install_shutdown_signals();

// The same with the `signal` call supplied, so a failing install can be tested.
using SignalFn = void (*(*)(int, void (*)(int)))(int);
int _install_shutdown_signals(SignalFn install);

// The handler: one "!" to the stored write end, result ignored, errno kept.
void _shutdown_handler(int sig);

}  // namespace qv_http::signal
