// The event loop with a WSGIHandler over real sockets on 127.0.0.1: a Flask
// application under /api, static files under /static and the health path.
// The loop runs on the test's main thread, which holds the Python thread
// state; a client thread sends the requests and then stops the loop.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../qv-http/tests/loop_harness.hpp"
#include "py_support.hpp"
#include "qv_wsgi/handler/handler.hpp"

namespace {

using loop_test::Client;
using qv_wsgi::handler::WSGIHandler;

// A temporary directory with a pub subfolder, removed on destruction. Files placed outside pub let
// the test check that static serving stays inside it.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/qv_handler_e2e_XXXXXX";
    // mkdtemp fills in the Xs of tmpl in place and returns it, so root copies the path before tmpl
    // goes out of scope.
    root = ::mkdtemp(tmpl);
    ::mkdir((root + "/pub").c_str(), 0755);
  }
  ~Tree() {
    // Removes the whole tree through the shell; a failed removal is recorded as a test failure,
    // not thrown.
    const std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << root;
  }
  // write may take fewer bytes than asked, hence the loop. An ASSERT here returns from file only,
  // not from the calling test.
  void file(const std::string& rel, const std::string& text) const {
    const int fd = ::open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel;
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  std::string root;
};

// head_of keeps the blank line's four bytes, so header() can still find the CRLF after the last
// header. body_of starts just past them.
std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }
// A header's value from a response head (names are sent lower-case).
std::string header(const std::string& response, const std::string& name) {
  // Searching for CRLF, name, colon and space skips the status line and any name that merely ends
  // with the one asked for. The value starts four bytes past the match plus the name: for "etag"
  // at offset p, that is p+8.
  const std::string head = head_of(response);
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// One loop serves every request: a Flask mount, a static directory and a health path. The client
// thread records each response under a key, and all checks run after the loop has stopped and that
// thread is joined.
TEST(HandlerOnLoop, FlaskStaticFilesAndHealthOverSockets) {
  qv_test::start_python();
  qv_wsgi::app::prepend_to_path(qv_test::fixtures_dir());

  Tree t;
  // Five MiB plus 123 bytes, so the size is not a round number.
  std::string big(5 * 1024 * 1024 + 123, '\0');
  // A pattern that changes with the position, so bytes out of order or from a wrong offset fail
  // the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  t.file("pub/big.bin", big);
  t.file("pub/index.html", "<h1>static home</h1>");
  t.file("pub/empty.txt", "");
  // A UTF-8 file name, requested below through its percent-encoded path.
  t.file("pub/\xc3\xa9t\xc3\xa9.txt", "summer");
  // Outside pub, so the %2e%2e request below must not reach it.
  t.file("secret", "outside");

  qv_wsgi::cli::ServeOptions opts;
  opts.host = "127.0.0.1";
  opts.mount_prefixes = {"/api"};
  opts.mount_modules = {"mount_flask"};
  opts.mount_attrs = {"app"};
  opts.mount_attr_explicit = {true};
  opts.static_prefixes = {"/static"};
  opts.static_dirs = {t.root + "/pub"};
  opts.static_cache_control = "public, max-age=60";
  opts.health_path = "/healthz";
  auto handler = WSGIHandler::build(opts, false, false, true, "", -1);

  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listen_fd, 0);
  // Port 0 on loopback lets the kernel choose a free port, read back with getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 128), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  // A byte written to stop_pipe[1] stops the loop, which is handed the read end.
  int stop_pipe[2];
  ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);

  // Everything the client saw, checked on this thread once the loop is over.
  std::map<std::string, std::string> got;
  // Requests run here while the main thread runs the loop. got is read only after join, so it is
  // written without a lock.
  std::thread client_thread([&] {
    auto one = [&](const std::string& key, const std::string& raw, bool head_only = false) {
      // Each request gets its own connection. On a failure the key stays missing, and got[key]
      // reads as an empty string in the checks.
      Client c(port);
      if (!c.connected() || !c.send(raw)) return;
      got[key] = c.response(head_only).value_or("<closed>");
    };
    one("big", loop_test::get("/static/big.bin"));
    one("range", loop_test::get("/static/big.bin", "Range: bytes=1000-1999\r\n"));
    one("index", loop_test::get("/static"));
    one("empty", loop_test::get("/static/empty.txt"));
    one("accent", loop_test::get("/static/%C3%A9t%C3%A9.txt"));
    // An encoded "..", expected to be refused with 404 rather than reaching secret.
    one("dotdot", loop_test::get("/static/%2e%2e/secret"));
    one("post_static", "POST /static/index.html HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
    one("flask", loop_test::get("/api/hello?x=1"));
    one("unmounted", loop_test::get("/apix"));
    one("health", "DELETE /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    // Revalidation needs the etag of the first full response, so it runs only if that response
    // arrived.
    if (got.count("big")) {
      one("revalidate", loop_test::get("/static/big.bin", "If-None-Match: " + header(got["big"], "etag") + "\r\n"));
    }
    // HEAD of a file, then more requests pipelined on the same connection.
    Client c(port);
    // The HEAD and two GETs go in one write. Bytes of a body after the HEAD would be read as the
    // start of the next response.
    if (c.connected() &&
        c.send("HEAD /static/big.bin HTTP/1.1\r\nHost: t\r\n\r\n" + loop_test::get("/api/after-head") +
               loop_test::get("/static/index.html"))) {
      // head_only stops reading after the head, since a HEAD response gives the file's length but
      // sends no body.
      got["head"] = c.response(true).value_or("<closed>");
      got["after_head"] = c.response().value_or("<closed>");
      got["after_head_static"] = c.response().value_or("<closed>");
    }
    char b = 1;
    (void)!::write(stop_pipe[1], &b, 1);
  });

  // The loop runs on the main thread, which holds the Python thread state, until the stop byte
  // arrives.
  auto created = vintra_http::c::kqueue_backend::KqueueBackend::create();
  ASSERT_TRUE(created.ok());
  auto backend = std::move(created.value());
  std::string loop_error;
  // A loop exception is kept and asserted after the join, so the client thread is joined before
  // any assertion ends the test.
  try {
    vintra_http::event_loop::run_event_loop(listen_fd, *handler, backend, vintra_http::server_config::ServerConfig(),
                                            "127.0.0.1", true, stop_pipe[0], -1, nullptr, -1);
  } catch (const std::exception& e) {
    loop_error = e.what();
  }
  client_thread.join();
  ::close(stop_pipe[0]);
  ::close(stop_pipe[1]);
  ASSERT_EQ(loop_error, "");

  const std::string& whole = got["big"];
  EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(whole, "content-length"), std::to_string(big.size()));
  EXPECT_EQ(header(whole, "content-type"), "application/octet-stream");
  EXPECT_EQ(header(whole, "accept-ranges"), "bytes");
  EXPECT_EQ(header(whole, "cache-control"), "public, max-age=60");
  EXPECT_EQ(header(whole, "x-thread"), "<none>");
  // EXPECT_TRUE on == keeps a mismatch of five megabytes from being printed; only the size is
  // shown.
  EXPECT_TRUE(body_of(whole) == big) << "the file arrived with " << body_of(whole).size() << " bytes";

  EXPECT_EQ(status_line(got["range"]), "HTTP/1.1 206 Partial Content");
  // The range 1000-1999 is inclusive: 1000 bytes from offset 1000, with the total size after the
  // slash.
  EXPECT_EQ(header(got["range"], "content-range"), "bytes 1000-1999/" + std::to_string(big.size()));
  EXPECT_EQ(body_of(got["range"]), big.substr(1000, 1000));

  EXPECT_EQ(status_line(got["revalidate"]), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(body_of(got["revalidate"]), "");

  EXPECT_EQ(header(got["index"], "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_of(got["index"]), "<h1>static home</h1>");
  EXPECT_EQ(status_line(got["empty"]), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(got["empty"], "content-length"), "0");
  EXPECT_EQ(body_of(got["accent"]), "summer");
  EXPECT_EQ(status_line(got["dotdot"]), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(body_of(got["dotdot"]), "{\"error\":\"not found\"}");
  EXPECT_EQ(status_line(got["post_static"]), "HTTP/1.1 405 Method Not Allowed");
  // A POST to a static path gets 405 with the allowed methods, and no static cache-control.
  EXPECT_EQ(header(got["post_static"], "allow"), "GET, HEAD");
  EXPECT_EQ(header(got["post_static"], "cache-control"), "<none>");

  EXPECT_EQ(status_line(got["flask"]), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(got["flask"]).find("\"app\":\"flask\""), std::string::npos) << got["flask"];
  EXPECT_NE(body_of(got["flask"]).find("\"script\":\"/api\""), std::string::npos) << got["flask"];
  EXPECT_NE(body_of(got["flask"]).find("\"path\":\"/hello\""), std::string::npos) << got["flask"];
  EXPECT_EQ(status_line(got["unmounted"]), "HTTP/1.1 404 Not Found");
  // /apix begins with the text of /api but is not under that mount, so it gets the JSON 404 for
  // paths with no application.
  EXPECT_EQ(header(got["unmounted"], "content-type"), "application/json");
  EXPECT_EQ(body_of(got["unmounted"]), "{\"error\":\"no application mounted at this path\"}");
  // The health path answers even a DELETE.
  EXPECT_EQ(body_of(got["health"]), "{\"status\":\"ok\"}");
  EXPECT_EQ(header(got["health"], "content-type"), "application/json");

  EXPECT_EQ(status_line(got["head"]), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(got["head"], "content-length"), std::to_string(big.size()));
  EXPECT_NE(body_of(got["after_head"]).find("\"path\":\"/after-head\""), std::string::npos)
      << "a HEAD of a file sends no bytes of it: " << got["after_head"].substr(0, 200);
  EXPECT_EQ(body_of(got["after_head_static"]), "<h1>static home</h1>");
}

}  // namespace
