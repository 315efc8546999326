// A loop serving a fixed 13-byte body on every path, for load generators:
//   loop_bench_server PORT
// SIGINT or SIGTERM stops it through the shutdown pipe.
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "qv_core/out.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"

namespace {

// Write end of the shutdown pipe; main sets it before installing the handlers, so on_signal never
// writes to -1.
int g_shutdown_write = -1;

// Only write is called here, which may be used inside a signal handler; the byte makes the pipe's
// read end, p[0], readable for the loop.
void on_signal(int) {
  char b = 1;
  (void)!::write(g_shutdown_write, &b, 1);
}

class FixedService : public vintra_http::service::HTTPService {
 public:
  // Ignores the request and copies the same 13-byte body into a new vector for each response.
  vintra_http::http::response::HTTPResponse func(const vintra_http::http::request::HTTPRequest&) override {
    static constexpr std::string_view body = "Hello, World!";
    return vintra_http::http::response::HTTPResponse(
        std::vector<uint8_t>(body.begin(), body.end()),
        vintra_http::header::Headers({vintra_http::header::Header{"content-type", "text/plain"}}),
        vintra_http::cookie::response_cookie_jar::ResponseCookieJar(), 200, "OK", "HTTP/1.1");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for a non-numeric argument, and binding port 0 lets the kernel choose a free
  // port.
  const int port = argc > 1 ? std::atoi(argv[1]) : 8089;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only, so the load generator must run on the same host.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A failed bind or listen ends the program with status 1 before the pipe or the loop exist.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    qv_core::print_line("loop_bench_server: cannot listen on 127.0.0.1:" + std::to_string(port));
    return 1;
  }
  int p[2];
  if (::pipe(p) != 0) return 1;
  g_shutdown_write = p[1];
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  FixedService service;
  try {
    auto backend = vintra_http::c::kqueue_backend::KqueueBackend::create().value();
    vintra_http::event_loop::run_event_loop(fd, service, backend, vintra_http::server_config::ServerConfig(),
                                            "127.0.0.1", true, p[0], -1, nullptr, -1);
  } catch (const std::exception& e) {
    qv_core::print_line(std::string("loop_bench_server: ") + e.what());
    return 1;
  }
  return 0;
}
