#pragma once
// One loop driven pass by pass on the test's own thread, over a loopback
// listener: connections come in through the loop's real accept, and the
// loop's state can be looked at between passes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "loop_harness.hpp"
#include "loopback_listener.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/offload/pool.hpp"

namespace loop_test {

namespace el = vintra_http::event_loop;

// No heartbeats and no access log: nothing but the test's own traffic.
inline ServerConfig quiet_config() {
  ServerConfig cfg;
  cfg.heartbeat_ms = 0;
  cfg.access_log = false;
  return cfg;
}

template <class Service = TestService>
class DrivenLoop {
 public:
  explicit DrivenLoop(ServerConfig cfg = quiet_config(), vintra_http::offload::OffloadPool* pool = nullptr,
                      bool keep_alive = true, int64_t bus_fd = -1) {
    int port_number = 0;
    listen_fd_ = qv_test::listen_on_loopback(SOCK_CLOEXEC, port_number);
    if (listen_fd_ < 0) throw std::runtime_error("listen on 127.0.0.1");
    port = static_cast<uint16_t>(port_number);
    auto created = vintra_http::c::kqueue_backend::KqueueBackend::create();
    if (!created.ok()) throw created.error();
    backend.emplace(std::move(created.value()));
    st = el::prepare_loop(listen_fd_, *backend, cfg, "127.0.0.1", keep_alive, -1, bus_fd, pool,
                          pool ? pool->stream_read : -1);
  }
  ~DrivenLoop() {
    if (st) el::_close_remaining(service, *backend, *st);
    ::close(listen_fd_);
  }
  DrivenLoop(const DrivenLoop&) = delete;

  // A few passes, each after a short wait for events.
  void pump(int passes = 3, int64_t wait_ms = 5) {
    for (int i = 0; i < passes; ++i) {
      auto n = backend->poll(wait_ms);
      if (!n.ok()) throw n.error();
      el::_run_pass(service, *backend, *st, n.value());
    }
  }

  // A client connection the loop has accepted, and the slot it took.
  struct Opened {
    Client client;
    int64_t slot = -1;
    int64_t fd = -1;
  };

  // Connects a client (with a small receive buffer when `rcvbuf` is set) and
  // runs passes until the loop has accepted it.
  Opened open(int rcvbuf = 0) {
    Client c(port, rcvbuf);
    if (!c.connected()) throw std::runtime_error("connect");
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    const int64_t local_port = ntohs(local.sin_port);
    for (int round = 0; round < 200; ++round) {
      for (int64_t slot = 0; slot < st->max_connections; ++slot) {
        if (st->slot_fd[slot] != -1 && st->provision_pool[slot].peer_port == local_port)
          return Opened{std::move(c), slot, st->slot_fd[slot]};
      }
      pump(1);
    }
    throw std::runtime_error("the loop did not accept the connection");
  }

  Service service;
  std::optional<vintra_http::c::kqueue_backend::KqueueBackend> backend;
  std::unique_ptr<el::LoopState> st;
  uint16_t port = 0;

 private:
  int listen_fd_ = -1;
};

// Everything readable now without waiting.
inline std::string take_now(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads the client's side while the loop takes one event a pass, until
// `marker` has come (or the tries run out); the whole of what came.
template <typename Loop>
std::string read_until(Loop& loop, int fd, std::string_view marker) {
  std::string got;
  for (int i = 0; i < 20000 && got.find(marker) == std::string::npos; ++i) {
    loop.pump(1, 1);
    got += take_now(fd);
  }
  return got;
}

// Reads `n` bytes on the client's side while the loop runs passes: more
// than the socket buffers hold has to be sent while the client reads. Fewer
// only when the deadline ends a hung test.
template <typename Loop>
std::string read_bytes(Loop& loop, int fd, size_t n) {
  std::string got;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    loop.pump(1, 1);
    ssize_t r;
    while (got.size() < n && (r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

}  // namespace loop_test
