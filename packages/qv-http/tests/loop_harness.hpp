#pragma once
#include "loopback_listener.hpp"
// A loop on its own thread with a small test service, and blocking clients
// on 127.0.0.1, for the end-to-end tests of the event loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>

#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"
#include "vintra_http/http/common_response.hpp"
#include "vintra_http/http/request.hpp"
#include "vintra_http/http/response.hpp"

namespace loop_test {

using vintra_http::http::request::HTTPRequest;
using vintra_http::http::response::HTTPResponse;
using vintra_http::server_config::ServerConfig;

inline HTTPResponse text_response(int64_t status, std::string status_text, std::string body,
                                  std::string content_type = "text/plain") {
  return HTTPResponse(std::vector<uint8_t>(body.begin(), body.end()),
                      vintra_http::header::Headers({vintra_http::header::Header{"content-type", content_type}}),
                      vintra_http::cookie::response_cookie_jar::ResponseCookieJar(), status,
                      std::move(status_text), "HTTP/1.1");
}

// Routes by path:
//   /            "Hello, World!"
//   /echo        the request body; x-method, x-peer headers
//   /raise       throws; /raise-lines with line breaks in the text,
//                /raise-other something that is no std::exception
//   /big?n=N     N bytes of a repeating pattern
//   /file        the file `file_path` as a file body
//   /ws          a 101 WebSocket upgrade
//   /sse         a streamed (held) event-stream head
//   /close       "bye" with the application's own "Connection: close"
//   anything else 404
class TestService : public vintra_http::service::HTTPService {
 public:
  std::string file_path;
  std::atomic<int64_t> calls{0};

  HTTPResponse func(const HTTPRequest& request) override {
    calls.fetch_add(1);
    const std::string& path = request.uri.path;
    if (path == "/") return text_response(200, "OK", "Hello, World!");
    if (path == "/echo") {
      std::string body(request.body.begin(), request.body.end());
      HTTPResponse r = text_response(200, "OK", body, "application/octet-stream");
      r.headers.set("x-method", request.method);
      r.headers.set("x-peer", request.peer_address);
      return r;
    }
    if (path == "/raise") throw std::runtime_error("application failed");
    if (path == "/raise-lines") throw std::runtime_error("first\r\nsecond\nthird");
    if (path == "/raise-other") throw 7;
    if (path == "/big") {
      auto it = request.uri.query_params.find("n");
      const size_t n = it == request.uri.query_params.end() ? 0 : std::stoul(it->second);
      std::string body(n, '\0');
      for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
      return text_response(200, "OK", std::move(body));
    }
    if (path == "/file") {
      int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("no file");
      off_t size = ::lseek(fd, 0, SEEK_END);
      return HTTPResponse::set_file_body(text_response(200, "OK", ""), fd, 0, size);
    }
    if (path == "/ws") {
      HTTPResponse r = text_response(101, "Switching Protocols", "");
      r.headers = vintra_http::header::Headers({{"upgrade", "websocket"}, {"connection", "Upgrade"},
                                               {"sec-websocket-accept", "x"}});
      r.headers.set("content-type", "application/octet-stream");
      r.headers.set("content-length", "0");
      return r;
    }
    if (path == "/close") {
      HTTPResponse r = text_response(200, "OK", "bye");
      r.headers.set("Connection", "close");
      return r;
    }
    if (path == "/sse") {
      HTTPResponse r = text_response(200, "OK", "", "text/event-stream");
      r.streamed = true;
      return r;
    }
    return text_response(404, "Not Found", "nope");
  }

  // Held slots the loop let go of; read after the loop has stopped.
  std::vector<int64_t> disconnected;
  void sse_slot_disconnected(int64_t slot) override {
    disconnected.push_back(slot);
    streams.erase(slot);
  }
  // Slots a test registered as streaming with the service.
  std::set<int64_t> streams;
  bool is_slot_streaming(int64_t slot) override { return streams.count(slot) != 0; }
};

inline std::string pattern(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

// The loop on a thread; stdout goes to a file for the test to read.
class LoopServer {
 public:
  // With `capture_stdout` the loop's lines (and anything else written to
  // descriptor 1 meanwhile) go to a file that output() reads.
  explicit LoopServer(ServerConfig config = ServerConfig(), bool capture_stdout = false, bool keep_alive = true)
      : config_(config), keep_alive_(keep_alive) {
    int port = 0;
    listen_fd_ = qv_test::listen_on_loopback(SOCK_CLOEXEC, port);
    if (listen_fd_ < 0) throw std::runtime_error("listen on 127.0.0.1");
    port_ = port;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pipe_read_ = p[0];
    pipe_write_ = p[1];

    if (capture_stdout) {
      char tmpl[] = "/tmp/loop_stdout_XXXXXX";
      out_fd_ = ::mkstemp(tmpl);
      ::unlink(tmpl);
      std::fflush(stdout);
      saved_stdout_ = ::dup(1);
      ::dup2(out_fd_, 1);
    }

    thread_ = std::thread([this] {
      try {
        auto created = vintra_http::c::kqueue_backend::KqueueBackend::create();
        if (!created.ok()) throw created.error();
        auto backend = std::move(created.value());
        vintra_http::event_loop::run_event_loop(listen_fd_, service, backend, config_, "127.0.0.1", keep_alive_,
                                                pipe_read_, -1, nullptr, -1);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
      done_.store(true);
    });
  }

  ~LoopServer() {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Writes the shutdown byte and waits for the drain to end.
  void stop() {
    if (!thread_.joinable()) return;
    char b = 1;
    (void)!::write(pipe_write_, &b, 1);
    thread_.join();
    if (saved_stdout_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_stdout_, 1);
      ::close(saved_stdout_);
      saved_stdout_ = -1;
    }
    ::close(pipe_read_);
    ::close(pipe_write_);
  }

  // Everything the loop printed so far.
  std::string output() const {
    std::string got;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(out_fd_, buf, sizeof buf, off)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return got;
  }

  uint16_t port() const { return port_; }
  pthread_t native_thread() { return thread_.native_handle(); }
  const std::string& error() const { return error_; }
  TestService service;

 private:
  ServerConfig config_;
  bool keep_alive_ = true;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int pipe_read_ = -1, pipe_write_ = -1;
  int out_fd_ = -1, saved_stdout_ = -1;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string error_;
};

// A blocking client socket with a receive time-out so that a fault shows as
// a failed expectation, never as a hung test.
class Client {
 public:
  explicit Client(uint16_t port, int rcvbuf = 0) : Client(rcvbuf) { connect_to(port); }

  // A socket made now and connected later with connect_to.
  static Client unconnected() { return Client(0); }

  bool connect_to(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client(Client&& o) noexcept : fd_(o.fd_), connected_(o.connected_), pending_(std::move(o.pending_)) { o.fd_ = -1; }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response: head, then a content-length body unless `head_only`.
  // Empty when the connection closed (or timed out) first.
  std::optional<std::string> response(bool head_only = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    end += 4;
    size_t body = 0;
    if (!head_only) {
      std::string head = lower(pending_.substr(0, end));
      auto cl = head.find("\r\ncontent-length: ");
      if (cl != std::string::npos) body = std::stoul(head.substr(cl + 18));
    }
    while (pending_.size() < end + body)
      if (!fill()) return std::nullopt;
    std::string out = pending_.substr(0, end + body);
    pending_.erase(0, end + body);
    return out;
  }

  // Exactly n bytes, or fewer when the connection closed.
  std::string read_exact(size_t n) {
    while (pending_.size() < n)
      if (!fill()) break;
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }

  // Everything until the peer closes; `closed` tells whether it did.
  std::string read_to_close(bool* closed = nullptr) {
    bool c = true;
    while (true) {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
        continue;
      }
      c = n == 0 || errno == ECONNRESET;
      break;
    }
    if (closed) *closed = c;
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }

  static std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  explicit Client(int rcvbuf) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// The response with its date value replaced by "*" after checking its shape.
inline std::string without_date(const std::string& response) {
  auto at = response.find("\r\ndate: ");
  if (at == std::string::npos) return response;
  auto end = response.find("\r\n", at + 2);
  std::string value = response.substr(at + 8, end - at - 8);
  if (value.size() != 29 || value.substr(25) != " GMT") return response;
  return response.substr(0, at + 8) + "*" + response.substr(end);
}

inline std::string get(std::string_view path, std::string_view extra = "") {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

}  // namespace loop_test
