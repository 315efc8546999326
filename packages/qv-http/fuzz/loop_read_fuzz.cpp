// Arbitrary bytes, in arbitrary pieces, into one connection of a loop: the
// read, dispatch and write paths must answer or close, never crash.
#include <csignal>
#include <fcntl.h>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"

namespace el = vintra_http::event_loop;
using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;

namespace {

// A path containing 'r' throws, reaching the loop's error handling; a path longer than 3 bytes
// gets 404; "/s" marks the response as streamed. The body reports the request body's length.
class FuzzService : public vintra_http::service::HTTPService {
 public:
  HTTPResponse func(const HTTPRequest& request) override {
    const std::string& path = request.uri.path;
    if (path.find('r') != std::string::npos) throw std::runtime_error("raised");
    std::string body = "len=" + std::to_string(request.body.size());
    HTTPResponse r(std::vector<uint8_t>(body.begin(), body.end()), vintra_http::header::Headers(),
                   vintra_http::cookie::response_cookie_jar::ResponseCookieJar(), path.size() > 3 ? 404 : 200,
                   "OK", "HTTP/1.1");
    if (path == "/s") r.streamed = true;
    return r;
  }
};

// Empties the peer without blocking so that the loop's responses never fill the socket buffer and
// stall its writes.
void drain_peer(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process. With SIGPIPE ignored, writing to a closed peer returns an error instead
  // of killing the fuzzer.
  static bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The loop's start and raise lines go to descriptor 1 on every input;
    // libFuzzer reports on 2, so keep 1 quiet.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 1);
      ::close(null_fd);
    }
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  vintra_http::server_config::ServerConfig cfg;
  cfg.max_connections = 2;
  cfg.max_body = 2048;
  cfg.max_header_bytes = 1024;
  cfg.max_uri_length = 256;
  cfg.max_buffered_bytes = 4096;
  cfg.header_timeout = 0;
  cfg.body_timeout = 0;
  cfg.idle_timeout = 0;
  cfg.heartbeat_ms = 0;
  // The first byte's low two bits choose metrics and the per-connection request limit, 3 or 100.
  cfg.metrics = (data[0] & 1) != 0;
  cfg.max_requests_per_connection = (data[0] & 2) ? 3 : 100;

  auto created = vintra_http::c::kqueue_backend::KqueueBackend::create();
  if (!created.ok()) return 0;
  auto backend = std::move(created.value());
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp) != 0) return 0;
  FuzzService svc;
  auto st = std::make_unique<el::LoopState>(cfg, nullptr);
  // Installs the connection by hand: a slot borrowed from the pool, the fd-to-slot tables in both
  // directions, the active count and a read registration, so that the passes below treat sp[0] as
  // an open client.
  const int64_t slot = st->provision_pool.borrow().value();
  const int64_t fd = sp[0];
  st->slot_fd[slot] = fd;
  st->fd_to_slot[static_cast<size_t>(fd)] = slot;
  st->active = 1;
  st->request_start_ns[slot] = el::monotonic_ns();
  st->provision_pool[slot].prepare_for_new_request(false);
  backend.try_add_read(fd);
  st->read_registered[slot] = 1;

  // Each piece: one length byte, then up to that many bytes of the stream.
  size_t at = 1;
  while (at < size && st->slot_fd[slot] != -1) {
    // The piece is the length byte plus one, capped by what follows that byte. With data[at] = 9
    // and 5 bytes after it, len is 5; a length byte of 255 gives up to 256 bytes.
    const size_t len = std::min<size_t>(data[at] + 1u, size - at - 1);
    at += 1;
    if (len > 0 && ::send(sp[1], data + at, len, MSG_NOSIGNAL) < 0) break;
    at += len;
    // Up to four passes per piece, stopping early when poll reports nothing ready, so a slow or
    // stuck connection cannot hang the input.
    for (int round = 0; round < 4; ++round) {
      auto n = backend.poll(0);
      if (!n.ok() || n.value() == 0) break;
      el::_run_pass(svc, backend, *st, n.value());
      drain_peer(sp[1]);
    }
  }
  ::shutdown(sp[1], SHUT_WR);
  for (int round = 0; round < 4 && st->slot_fd[slot] != -1; ++round) {
    auto n = backend.poll(0);
    if (!n.ok()) break;
    el::_run_pass(svc, backend, *st, n.value());
    drain_peer(sp[1]);
  }
  // A slot still open is closed through the loop's own close path, so that every input finishes
  // with the connection torn down.
  if (st->slot_fd[slot] != -1) el::_close_slot(backend, svc, *st, slot, st->slot_fd[slot]);
  ::close(sp[1]);
  return 0;
}
