// What a loop takes in once a stop has come: nothing from the listen queue
// and no new request, even when the stop arrives while the loop is busy
// inside a view. Driven pass by pass on the test's thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loop_harness.hpp"
#include "loopback_listener.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"

namespace el = vintra_http::event_loop;
using loop_test::Client;
using loop_test::HTTPRequest;
using loop_test::HTTPResponse;

namespace {

// "/slow" stands for a view that runs on the loop thread and during which
// SIGTERM arrives: it writes the stop byte and takes a few milliseconds.
class StoppingService : public loop_test::TestService {
 public:
  int stop_write = -1;
  std::function<void()> during_view;  // what else happens while it runs
  HTTPResponse func(const HTTPRequest& request) override {
    if (request.uri.path != "/slow") return TestService::func(request);
    calls.fetch_add(1);
    (void)!::write(stop_write, "!", 1);
    if (during_view) during_view();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return loop_test::text_response(200, "OK", "slow");
  }
};

// The loop's own parts, over a listener and a shutdown pipe of its own (the
// drain closes the listener, so nothing else may).
class StopLoop {
 public:
  StopLoop() {
    int port_number = 0;
    listen_fd_ = qv_test::listen_on_loopback(SOCK_CLOEXEC, port_number);
    if (listen_fd_ < 0) throw std::runtime_error("listen on 127.0.0.1");
    port = static_cast<uint16_t>(port_number);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pipe_read_ = p[0];
    service.stop_write = p[1];
    auto created = vintra_http::c::kqueue_backend::KqueueBackend::create();
    if (!created.ok()) throw created.error();
    backend.emplace(std::move(created.value()));
    loop_test::ServerConfig cfg;
    cfg.heartbeat_ms = 0;
    cfg.access_log = false;
    st = el::prepare_loop(listen_fd_, *backend, cfg, "127.0.0.1", true, pipe_read_, -1, nullptr, -1);
  }
  ~StopLoop() {
    if (!drained_) ::close(listen_fd_);
    el::_close_remaining(service, *backend, *st);
    ::close(pipe_read_);
    ::close(service.stop_write);
  }

  // Waits until the backend reports at least `want` records, then runs one
  // pass over all of them; the pass's stop flag.
  bool pass_over(int64_t want) {
    int64_t n = 0;
    for (int i = 0; i < 20000 && n < want; ++i) {
      auto polled = backend->poll(1);
      if (!polled.ok()) throw polled.error();
      n = polled.value();
    }
    if (n < want) throw std::runtime_error("the records never came");
    return el::_run_pass(service, *backend, *st, n);
  }

  void drain() {
    el::_run_shutdown(service, *backend, *st);
    drained_ = true;
  }

  // A connection with `path`'s request sent whole.
  Client request(const std::string& path) {
    Client c(port);
    if (!c.connected()) throw std::runtime_error("connect");
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c;
  }

  StoppingService service;
  std::optional<vintra_http::c::kqueue_backend::KqueueBackend> backend;
  std::unique_ptr<el::LoopState> st;
  uint16_t port = 0;

 private:
  int listen_fd_ = -1;
  int pipe_read_ = -1;
  bool drained_ = false;
};

// A connection the loop never took in: the listener's close resets it, so
// the client reads no byte of any answer.
void expect_unanswered(Client& c) {
  bool closed = false;
  EXPECT_EQ(c.read_to_close(&closed), "");
  EXPECT_TRUE(closed);
}

TEST(StopIntake, AStopDuringAViewLeavesTheListenQueueAlone) {
  StopLoop loop;
  // Three connections wait in the listen queue; the first one's view brings
  // the stop while the accept batch is at it.
  Client first = loop.request("/slow");
  Client second = loop.request("/");
  Client third = loop.request("/");
  EXPECT_TRUE(loop.pass_over(1));
  EXPECT_EQ(loop.service.calls.load(), 1);
  // Only the first was taken in (its answer, framed after the stop, may
  // have closed it already).
  EXPECT_EQ(loop.st->active + loop.st->server_metrics.closes_total, 1);
  loop.drain();
  auto answer = first.response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
  EXPECT_NE(answer->find("\r\nconnection: close\r\n"), std::string::npos) << *answer;
  expect_unanswered(second);
  expect_unanswered(third);
  EXPECT_EQ(loop.service.calls.load(), 1);
}

TEST(StopIntake, AStopDuringAViewStartsNoOtherRequestOfTheBatch) {
  StopLoop loop;
  // Two connections taken in before their requests came: the requests are
  // two read records of one batch, and whichever runs first brings the stop.
  Client a(loop.port), b(loop.port);
  for (int i = 0; i < 100 && loop.st->active < 2; ++i) EXPECT_FALSE(loop.pass_over(1));
  ASSERT_EQ(loop.st->active, 2);
  a.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  b.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(loop.pass_over(2));
  EXPECT_EQ(loop.service.calls.load(), 1);
  loop.drain();
  EXPECT_EQ(loop.service.calls.load(), 1);
  // One of them was answered; the other is closed with no answer.
  std::vector<std::string> got;
  for (Client* c : {&a, &b}) got.push_back(c->read_to_close());
  const bool a_first = got[0].rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  EXPECT_EQ(got[a_first ? 1 : 0], "");
  EXPECT_EQ(got[a_first ? 0 : 1].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(StopIntake, AStopDuringAViewStartsNothingPipelinedBehindIt) {
  StopLoop loop;
  // Three views pipelined on one connection; the first brings the stop. Its
  // answer, framed after the stop, says close, and the rest never start.
  Client c(loop.port);
  ASSERT_TRUE(c.connected());
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.send(slow + slow + slow));
  EXPECT_TRUE(loop.pass_over(1));
  EXPECT_EQ(loop.service.calls.load(), 1);
  // The client is done sending: the drain need not wait out a linger.
  c.shutdown_write();
  loop.drain();
  EXPECT_EQ(loop.service.calls.load(), 1);
  bool closed = false;
  const std::string got = c.read_to_close(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nconnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
}

TEST(StopIntake, AHeadTimedOutAfterAStopIsNotRead) {
  StopLoop loop;
  auto& st = *loop.st;
  // X's head began long ago and its end comes during Y's view, which brings
  // the stop; the sweep after the view finds X's head time-out passed.
  Client x(loop.port), y(loop.port);
  ASSERT_TRUE(x.connected() && y.connected());
  for (int i = 0; i < 100 && st.active < 2; ++i) EXPECT_FALSE(loop.pass_over(1));
  ASSERT_EQ(st.active, 2);
  ASSERT_TRUE(x.send("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(loop.pass_over(1));
  int64_t begun = 0;
  for (int64_t slot = 0; slot < st.max_connections; ++slot) {
    if (st.slot_fd[slot] == -1 || st.provision_pool[slot].buffer.empty()) continue;
    st.request_start_ns[slot] -= (st.config.header_timeout + 1) * 1000000000LL;
    begun += 1;
  }
  ASSERT_EQ(begun, 1);
  loop.service.during_view = [&] { ASSERT_TRUE(x.send("Host: x\r\n\r\n")); };
  st.last_sweep_ns -= 2 * 1000000000LL;
  ASSERT_TRUE(y.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(loop.pass_over(1));
  EXPECT_EQ(loop.service.calls.load(), 1);
  x.shutdown_write();
  loop.drain();
  EXPECT_EQ(loop.service.calls.load(), 1);
  bool closed = false;
  EXPECT_EQ(x.read_to_close(&closed), "");
  EXPECT_TRUE(closed);
  const std::string answered = y.read_to_close();
  EXPECT_EQ(answered.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answered;
}

TEST(StopIntake, AStopInTheBatchAcceptsNothingOfIt) {
  StopLoop loop;
  // A waiting connection and, after it, the stop: both in one batch.
  Client queued = loop.request("/");
  (void)!::write(loop.service.stop_write, "!", 1);
  EXPECT_TRUE(loop.pass_over(2));
  EXPECT_EQ(loop.st->active, 0);
  loop.drain();
  expect_unanswered(queued);
  EXPECT_EQ(loop.service.calls.load(), 0);
}

}  // namespace
