// A time-out judges what the client sent, not how long a busy loop took to
// look: a request whose bytes are in the socket when a head or body time-out
// is acted on is served, late; one still unfinished is cut. Driven pass by
// pass; the time-outs are made to pass by moving the requests' clocks back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "driven_loop.hpp"

namespace {

using loop_test::DrivenLoop;
using loop_test::get;
using loop_test::quiet_config;
using loop_test::ServerConfig;
using loop_test::read_until;
using loop_test::take_now;
namespace el = vintra_http::event_loop;
namespace kq = vintra_http::c::kqueue;

constexpr int64_t kSecond = 1000000000;

// The real backend, except that a pass reads the records a test put here.
class FiringBackend final : public vintra_http::event_loop_backend::EventLoopBackend {
 public:
  explicit FiringBackend(vintra_http::event_loop_backend::EventLoopBackend& real) : real_(real) {}
  // Makes the timer the only record of the next pass; returns the count.
  int64_t fire(uint64_t ident) {
    events_[0] = kq::KEvent{};
    events_[0].ident = ident;
    events_[0].filter = kq::EVFILT_TIMER;
    return 1;
  }
  vintra_http::utils::Result<int64_t, vintra_http::utils::Error> poll(int64_t timeout_ms) override {
    return real_.poll(timeout_ms);
  }
  void try_add_read(int64_t fd) override { real_.try_add_read(fd); }
  void try_add_write_oneshot(int64_t fd) override { real_.try_add_write_oneshot(fd); }
  void try_delete_read(int64_t fd) override { real_.try_delete_read(fd); }
  void try_add_timer(uint64_t ident, int64_t ms) override { real_.try_add_timer(ident, ms); }
  void try_delete_timer(uint64_t ident) override { real_.try_delete_timer(ident); }
  int64_t kq() const override { return real_.kq(); }
  const kq::KEvent* events() const override { return events_.data(); }

 private:
  vintra_http::event_loop_backend::EventLoopBackend& real_;
  std::array<kq::KEvent, 64> events_{};
};

// The connection's end as the client sees it now: closed with nothing more.
bool closed_silently(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Each piece the client sends goes out at once, not held back until the
// loop acknowledges the one before.
bool no_delay(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

enum class Look { ReadEvent, Sweep };
enum class Outcome { Answered, Refused408, ClosedSilently };

TEST(LateLook, AHeadTimeOutServesAHeadThatCameWhole) {
  struct Case {
    const char* name;
    bool served_before;  // the head is a kept-alive connection's second
    const char* rest;    // what arrives after the head began
    bool client_closes;  // and then the client's end of stream
    Look look;
    Outcome outcome;
  };
  const Case cases[] = {
      {"whole, found by its read", false, "Host: t\r\n\r\n", false, Look::ReadEvent, Outcome::Answered},
      {"whole, then the client's close", false, "Host: t\r\n\r\n", true, Look::ReadEvent, Outcome::Answered},
      {"whole, found by the sweep", false, "Host: t\r\n\r\n", false, Look::Sweep, Outcome::Answered},
      {"whole, second request, found by the sweep", true, "Host: t\r\n\r\n", false, Look::Sweep,
       Outcome::Answered},
      {"unfinished, found by its read", false, "Host: t\r\n", false, Look::ReadEvent, Outcome::Refused408},
      {"unfinished, found by the sweep", false, "Host: t\r\n", false, Look::Sweep, Outcome::Refused408},
      {"unfinished, second request, found by the sweep", true, "Host: t\r\n", false, Look::Sweep,
       Outcome::ClosedSilently},
  };
  DrivenLoop<> loop(quiet_config());
  auto& st = *loop.st;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = loop.open();
    const int64_t slot = opened.slot, fd = opened.fd;
    const int cfd = opened.client.fd();
    ASSERT_TRUE(no_delay(cfd));
    if (c.served_before) {
      ASSERT_TRUE(opened.client.send(get("/")));
      ASSERT_TRUE(read_until(loop, cfd, "Hello, World!").ends_with("Hello, World!"));
    }
    // The head begins in time and is read; the rest comes while the loop is
    // busy elsewhere, for longer than the head time-out.
    ASSERT_TRUE(opened.client.send("GET / HTTP/1.1\r\n"));
    loop.pump(1);
    ASSERT_NE(st.request_start_ns[slot], 0);
    ASSERT_TRUE(opened.client.send(c.rest));
    if (c.client_closes) opened.client.shutdown_write();
    st.request_start_ns[slot] -= (st.config.header_timeout + 1) * kSecond;
    if (c.look == Look::Sweep) {
      st.last_sweep_ns -= 2 * kSecond;
      el::_run_pass(loop.service, *loop.backend, st, 0);  // the sweep before the read
    } else {
      st.last_sweep_ns = el::monotonic_ns();  // the read before any sweep
      loop.pump(1);
    }
    const std::string got = take_now(cfd);
    switch (c.outcome) {
      case Outcome::Answered:
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("Hello, World!")) << got;
        if (!c.client_closes) {
          EXPECT_EQ(st.slot_fd[slot], fd);
        }
        break;
      case Outcome::Refused408:
        EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
        EXPECT_TRUE(st.slot_fd[slot] != fd || st.provision_pool[slot].state == el::LINGERING);
        break;
      case Outcome::ClosedSilently:
        EXPECT_EQ(got, "");
        EXPECT_NE(st.slot_fd[slot], fd);
        EXPECT_TRUE(closed_silently(cfd));
        break;
    }
    opened.client.close();
    loop.pump();
  }
}

TEST(LateLook, ABodyTimerServesABodyThatCameWhole) {
  struct Case {
    const char* name;
    const char* rest;  // of the ten body bytes, after the first five
    Outcome outcome;
  };
  const Case cases[] = {
      {"the rest of the body waits in the socket", "fghij", Outcome::Answered},
      {"part of the rest", "fgh", Outcome::Refused408},
  };
  DrivenLoop<> loop(quiet_config());
  auto& st = *loop.st;
  FiringBackend firing(*loop.backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = loop.open();
    const int64_t slot = opened.slot, fd = opened.fd;
    ASSERT_TRUE(opened.client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabcde"));
    for (int i = 0; i < 100 && st.provision_pool[slot].state != el::READING_BODY; ++i) loop.pump(1);
    ASSERT_EQ(st.provision_pool[slot].state, el::READING_BODY);
    loop.pump(1);
    ASSERT_EQ(st.provision_pool[slot].body->received, 5);
    // The body timer fires in the pass before the one that would read the rest.
    ASSERT_TRUE(opened.client.send(c.rest));
    st.last_sweep_ns = el::monotonic_ns();
    el::_run_pass(loop.service, firing, st, firing.fire(el::BODY_TIMER_BASE + static_cast<uint64_t>(fd)));
    const std::string got = take_now(opened.client.fd());
    if (c.outcome == Outcome::Answered) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nabcdefghij")) << got;
      EXPECT_EQ(st.slot_fd[slot], fd);
      EXPECT_EQ(st.provision_pool[slot].state, el::READING_HEADERS);
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
      EXPECT_TRUE(st.slot_fd[slot] != fd || st.provision_pool[slot].state == el::LINGERING);
    }
    opened.client.close();
    loop.pump();
  }
}

// A kept-alive connection whose next request came before its idle time ran
// out, while the loop was busy elsewhere, is not idle: the sweep that finds
// the time passed reads the request rather than close the connection (which
// would reset it, the request unread). One that sent nothing is closed.
TEST(LateLook, AnIdleTimeOutReadsANextRequestThatCame) {
  enum class Then { Answered, ReadingItsHead, ClosedSilently };
  struct Case {
    const char* name;
    const char* next;  // in the socket when the sweep finds the idle time passed
    Then then;
  };
  const Case cases[] = {
      {"a whole request", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", Then::Answered},
      {"the start of a head", "GET / HTTP/1.1\r\n", Then::ReadingItsHead},
      {"nothing", "", Then::ClosedSilently},
  };
  ServerConfig cfg = quiet_config();
  cfg.idle_timeout = 2;
  DrivenLoop<> loop(cfg);
  auto& st = *loop.st;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = loop.open();
    const int64_t slot = opened.slot, fd = opened.fd;
    const int cfd = opened.client.fd();
    ASSERT_TRUE(no_delay(cfd));
    ASSERT_TRUE(opened.client.send(get("/")));
    ASSERT_TRUE(read_until(loop, cfd, "Hello, World!").ends_with("Hello, World!"));
    ASSERT_NE(st.idle_deadline_ns[slot], 0);
    // The next request comes, and the idle time runs out, before the loop
    // looks again: the sweep is the first to see the connection.
    ASSERT_TRUE(opened.client.send(c.next));
    st.idle_deadline_ns[slot] = el::monotonic_ns() - kSecond;
    st.last_sweep_ns -= 2 * kSecond;
    el::_run_pass(loop.service, *loop.backend, st, 0);
    const std::string got = take_now(cfd);
    switch (c.then) {
      case Then::Answered:
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("Hello, World!")) << got;
        EXPECT_EQ(st.slot_fd[slot], fd);
        break;
      case Then::ReadingItsHead:
        // Timed as a head from now on; its end is then served.
        EXPECT_EQ(got, "");
        ASSERT_EQ(st.slot_fd[slot], fd);
        EXPECT_EQ(st.provision_pool[slot].state, el::READING_HEADERS);
        EXPECT_NE(st.request_start_ns[slot], 0);
        ASSERT_TRUE(opened.client.send("Host: t\r\n\r\n"));
        EXPECT_TRUE(read_until(loop, cfd, "Hello, World!").ends_with("Hello, World!"));
        break;
      case Then::ClosedSilently:
        EXPECT_EQ(got, "");
        EXPECT_NE(st.slot_fd[slot], fd);
        EXPECT_TRUE(closed_silently(cfd));
        break;
    }
    opened.client.close();
    loop.pump();
  }
}

// One byte every half second of an endless head: cut at the head time-out.
TEST(LateLook, ATrickledHeadIsStillCutAtTheHeadTimeOut) {
  DrivenLoop<> loop(quiet_config());
  auto& st = *loop.st;
  auto opened = loop.open();
  const int64_t slot = opened.slot, fd = opened.fd;
  ASSERT_TRUE(no_delay(opened.client.fd()));
  const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 's');
  const int64_t half_seconds = 2 * st.config.header_timeout;
  std::string got;
  int64_t cut_at = -1;
  for (int64_t round = 1; round <= half_seconds + 5 && cut_at == -1; ++round) {
    ASSERT_TRUE(opened.client.send(head.substr(static_cast<size_t>(round - 1), 1)));
    st.request_start_ns[slot] -= kSecond / 2;
    loop.pump(1);
    got += take_now(opened.client.fd());
    if (st.slot_fd[slot] != fd || st.provision_pool[slot].state == el::LINGERING) cut_at = round;
  }
  // Never later than the time-out; earlier only by the test's own run time.
  EXPECT_LE(cut_at, half_seconds);
  EXPECT_GE(cut_at, half_seconds - 5);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
}

}  // namespace
