// The event loop's connections over time: time-outs, slow and vanishing
// peers, the slot and descriptor limits, idle CPU and shutdown.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <vector>

#include "event_loop_common.hpp"
#include "loop_harness.hpp"

using namespace loop_test;

namespace {

TEST(EventLoop, HeaderTimeout) {
  ServerConfig cfg;
  cfg.header_timeout = 1;
  LoopServer server(cfg);
  {  // a first request whose head stalls: 408
    Client c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
    bool closed = false;
    std::string got = c.read_to_close(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  }
  {  // after a served request the sweep closes silently
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
    EXPECT_TRUE(closed_without_bytes(c));
  }
  {  // the rest of a stalled head arriving late: the read path answers 408
    Client c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    (void)c.send("Host: t\r\n\r\n");  // the sweep may have answered already
    auto r = c.response();
    ASSERT_TRUE(r);  // the sweep may not have run yet; the read path has
    EXPECT_EQ(status_line(r), "HTTP/1.1 408 Request Timeout");
  }
}

TEST(EventLoop, BodyTimeout) {
  ServerConfig cfg;
  cfg.body_timeout = 1;
  LoopServer server(cfg);
  Client c(server.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabcde"));
  bool closed = false;
  std::string got = c.read_to_close(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  // A body that completes in time leaves no timer behind to cut a later request.
  Client d(server.port());
  ASSERT_TRUE(d.send(post("/echo", "12345")));
  ASSERT_TRUE(d.response());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE(d.send(get("/")));
  auto r = d.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
}

TEST(EventLoop, IdleTimeoutOnlyBetweenRequests) {
  ServerConfig cfg;
  cfg.idle_timeout = 1;
  cfg.header_timeout = 30;
  cfg.body_timeout = 30;
  LoopServer server(cfg);
  {  // an idle kept-alive connection closes silently
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    EXPECT_TRUE(closed_without_bytes(c));
  }
  {  // a slow upload on a kept-alive connection is not idle
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(c.send("def"));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ends_with("\r\n\r\nabcdef"));
  }
  {  // a slow download on a kept-alive connection is not idle either
    Client c(server.port(), 4096);
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    ASSERT_TRUE(c.send(get("/big?n=6000000")));
    // A little every 300 ms for 2.5 s: the write keeps moving.
    std::string got;
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      got += c.read_exact(16384);
    }
    // The next request is already there when the download ends, so a loaded
    // machine cannot let the idle time pass in between.
    ASSERT_TRUE(c.send(get("/")));
    const size_t body_at = got.find("\r\n\r\n") + 4;
    ASSERT_GT(body_at, 4u);
    got += c.read_exact(body_at + 6000000 - got.size());
    EXPECT_EQ(got.size() - body_at, 6000000u);
    EXPECT_TRUE(c.response());
  }
  {  // once a next head has begun, the header time-out governs it, not idleness
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.response());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(c.send("st: t\r\n\r\n"));
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(without_date(*r), kHello);
  }
}

TEST(EventLoop, LargeAndFileBodiesSurviveASlowReader) {
  char tmpl[] = "/tmp/loop_file_XXXXXX";
  int fd = ::mkstemp(tmpl);
  const std::string content = pattern(3 * 1024 * 1024 + 17);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  LoopServer server;
  server.service.file_path = tmpl;
  for (const char* path : {"/big?n=4000000", "/file"}) {
    Client c(server.port(), 4096);
    ASSERT_TRUE(c.send(get(path) + get("/")));
    std::string head;
    // Read slowly at first so the server meets a full socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = c.response();
    ASSERT_TRUE(r) << path;
    const std::string expected = std::string(path) == "/file" ? content : pattern(4000000);
    const auto body_at = r->find("\r\n\r\n") + 4;
    EXPECT_EQ(r->size() - body_at, expected.size()) << path;
    EXPECT_TRUE(r->compare(body_at, std::string::npos, expected) == 0) << path;
    auto next = c.response();
    ASSERT_TRUE(next) << path;
    EXPECT_EQ(without_date(*next), kHello);
  }
  // HEAD of a file: headers only, the file closed at once.
  Client c(server.port());
  ASSERT_TRUE(c.send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n" + get("/")));
  auto r = c.response(true);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\r\ncontent-length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
  auto next = c.response();
  ASSERT_TRUE(next);
  EXPECT_EQ(without_date(*next), kHello);
  ::unlink(tmpl);
}

TEST(EventLoop, ResetPeerDoesNotStopTheServer) {
  // Whatever an earlier test left: the loop itself must ignore SIGPIPE,
  // since sendfile cannot be told not to raise it.
  ::signal(SIGPIPE, SIG_DFL);
  char tmpl[] = "/tmp/loop_reset_XXXXXX";
  int fd = ::mkstemp(tmpl);
  const std::string content = pattern(8 * 1024 * 1024);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  LoopServer server;
  server.service.file_path = tmpl;
  for (const char* path : {"/big?n=8000000", "/file", "/big?n=8000000", "/file"}) {
    Client c(server.port(), 4096);
    ASSERT_TRUE(c.send(get(path)));
    ASSERT_EQ(c.read_exact(15), "HTTP/1.1 200 OK") << path;  // the response is under way
    linger lg{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    c.close();  // RST with most of the response unsent
  }
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
  ::unlink(tmpl);
}

TEST(EventLoop, ShutdownStopsAcceptingAndFinishesWrites) {
  auto server = std::make_unique<LoopServer>();
  const uint16_t port = server->port();
  Client idle(port);
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.response());
  Client slow(port, 4096);
  ASSERT_TRUE(slow.send(get("/big?n=3000000")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the response is now stuck in the socket
  std::thread stopper([&] { server->stop(); });
  // The idle keep-alive connection is closed at once, with nothing written.
  EXPECT_TRUE(closed_without_bytes(idle));
  // The response in progress is finished.
  auto r = slow.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size() - (r->find("\r\n\r\n") + 4), 3000000u);
  stopper.join();
  EXPECT_EQ(server->error(), "");
  // Nobody accepts any more.
  Client late(port);
  EXPECT_TRUE(!late.connected() || closed_without_bytes(late));
}

// 1024 slots: past them a new client takes the place of the connection
// kept alive idle the longest, which is closed without a byte.
TEST(EventLoop, SlotsAreLimitedTo1024) {
  LoopServer server;
  std::vector<Client> clients;
  clients.reserve(1024);
  auto untouched = [](Client& c) {
    char b;
    return ::recv(c.fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  };
  for (int i = 0; i < 1024; ++i) {
    clients.emplace_back(server.port());
    ASSERT_TRUE(clients.back().send(get("/")));
    ASSERT_TRUE(clients.back().response()) << i;
  }
  ASSERT_TRUE(untouched(clients.front()));
  Client extra(server.port());
  ASSERT_TRUE(extra.send(get("/")));
  auto r = extra.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(without_date(*r), kHello);
  EXPECT_TRUE(closed_without_bytes(clients.front()));
  EXPECT_TRUE(untouched(clients[1]));
  EXPECT_TRUE(untouched(clients.back()));
}

// CPU time of the loop thread while connections sit idle, one with a
// response stuck in a full socket and pipelined bytes behind it.
TEST(EventLoop, NoBusySpinWhileIdleOrWriting) {
  LoopServer server;
  std::vector<Client> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().send(get("/")));
    ASSERT_TRUE(idle.back().response());
  }
  Client stuck(server.port(), 4096);
  ASSERT_TRUE(stuck.send(get("/")));  // kept alive: the socket is registered for reading
  ASSERT_TRUE(stuck.response());
  ASSERT_TRUE(stuck.send(get("/big?n=8000000")));
  // Once the first bytes are here the loop has built and sent what fits.
  ASSERT_EQ(stuck.read_exact(15), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The next request arrives while the response is stuck: readable, but the
  // loop must not read it yet.
  ASSERT_TRUE(stuck.send(get("/")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clockid_t cid;
  ASSERT_EQ(pthread_getcpuclockid(server.native_thread(), &cid), 0);
  timespec a{}, b{};
  ::clock_gettime(cid, &a);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::clock_gettime(cid, &b);
  const double used = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  // One wake a second with a sweep of the slot table is all it may do; even
  // a wake every few milliseconds would show here.
  EXPECT_LT(used, 0.05) << "the loop thread kept running while nothing could progress: " << used << " s";
  stuck.close();
}

TEST(EventLoop, HeldSlotsGetTheirFarewellAtShutdown) {
  LoopServer server;
  Client ws(server.port());
  ASSERT_TRUE(ws.send(get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n")));
  auto head = ws.response(true);
  ASSERT_TRUE(head);
  // The upgrade keeps its own connection header and loses length and type.
  EXPECT_EQ(without_date(*head),
            "HTTP/1.1 101 Switching Protocols\r\nserver: vintra_http\r\nupgrade: websocket\r\n"
            "connection: Upgrade\r\nsec-websocket-accept: x\r\ndate: *\r\n\r\n");
  Client sse(server.port());
  ASSERT_TRUE(sse.send(get("/sse")));
  head = sse.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(without_date(*head),
            "HTTP/1.1 200 OK\r\nserver: vintra_http\r\ncontent-type: text/event-stream\r\n"
            "connection: keep-alive\r\ndate: *\r\n\r\n");
  server.stop();
  bool closed = false;
  EXPECT_EQ(ws.read_to_close(&closed), std::string("\x88\x02\x03\xe9", 4));
  EXPECT_TRUE(closed);
  EXPECT_EQ(sse.read_to_close(&closed), ": close\n\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.service.disconnected.size(), 2u);
}

TEST(EventLoop, AnyByteFromAHeldEventStreamClosesIt) {
  LoopServer server;
  Client sse(server.port());
  ASSERT_TRUE(sse.send(get("/sse")));
  ASSERT_TRUE(sse.response(true));
  ASSERT_TRUE(sse.send("x"));
  EXPECT_TRUE(closed_without_bytes(sse));
  server.stop();
  EXPECT_EQ(server.service.disconnected.size(), 1u);
}

// A request still being read keeps the drain waiting, for at most 5 s; the
// connection is closed once the drain gives up.
TEST(EventLoop, DrainGivesUpAfterFiveSeconds) {
  LoopServer server;
  Client partial(server.port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHo"));
  Client idle(server.port());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.response());
  auto cpu_seconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The unread shutdown pipe and the waiting connection must not wake the
  // drain's waits: five seconds of waiting cost next to no CPU.
  EXPECT_LT(cpu_seconds() - cpu_before, 0.25);
  EXPECT_TRUE(closed_without_bytes(idle));
  EXPECT_TRUE(closed_without_bytes(partial));
}

// Connections left pending when accept fails for lack of descriptors are
// accepted on a later pass, without a new connection to wake the listener.
TEST(EventLoop, AcceptRetriedAfterDescriptorsRunOut) {
  LoopServer server;
  {
    // One request first, so that nothing the loop does per request needs a
    // descriptor of its own later (a sanitizer's first type check does).
    Client warm(server.port());
    ASSERT_TRUE(warm.send(get("/", "Connection: close\r\n")));
    bool closed = false;
    warm.read_to_close(&closed);  // the server's descriptor is closed by now
    ASSERT_TRUE(closed);
  }
  std::vector<Client> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(Client::unconnected());
  // Fill every hole below the highest descriptor so that the limit below
  // leaves room for exactly two accepted connections.
  std::vector<int> fillers;
  int top = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    top = std::max(top, std::stoi(entry.path().filename().string()));
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd > top) {
      top = fd;
      break;
    }
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top + 1 + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (auto& c : clients) {
    ASSERT_TRUE(c.connect_to(server.port()));
    ASSERT_TRUE(c.send(get("/")));
  }
  // Two are answered; the other two wait in the backlog.
  int answered = 0;
  for (int i = 0; i < 2; ++i) answered += clients[static_cast<size_t>(i)].response() ? 1 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  for (size_t i = 2; i < clients.size(); ++i) {
    auto r = clients[i].response();
    ASSERT_TRUE(r) << "client " << i << " was never accepted";
    EXPECT_EQ(without_date(*r), kHello);
  }
  EXPECT_EQ(answered, 2);
}

}  // namespace
