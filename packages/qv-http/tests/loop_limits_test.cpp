// What one connection may hold of the loop: memory before its head ends,
// time a stalled write may keep its slot, timers that are not the loop's.
// Driven pass by pass; connections come in through the loop's accept.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "driven_loop.hpp"

namespace {

using loop_test::DrivenLoop;
using loop_test::get;
using loop_test::quiet_config;
using loop_test::take_now;
using vintra_http::server_config::ServerConfig;
namespace el = vintra_http::event_loop;
namespace kq = vintra_http::c::kqueue;

// Sends what it can of `data` without blocking; returns how much went.
size_t send_some(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

TEST(LoopLimits, UnfinishedHeadIsRefusedOnceItPassesTheHeaderLimit) {
  ServerConfig cfg = quiet_config();
  cfg.max_header_bytes = 8192;
  DrivenLoop<> loop(cfg);
  struct Case {
    const char* name;
    size_t bytes;  // of header lines that never end
    bool refused;
  };
  const Case cases[] = {
      {"within the limit", 8000, false},
      {"just past the limit", 8200, true},
      {"far past the limit", 600000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = loop.open();
    std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
    while (head.size() + 1100 < c.bytes) head += "X-Filler: " + std::string(1000, 'f') + "\r\n";
    head += "X-Last: " + std::string(c.bytes - head.size() - 10, 'l') + "\r\n";
    size_t sent = 0;
    std::string got;
    bool closed = false;
    size_t most_buffered = 0;
    for (int round = 0; round < 400 && !closed; ++round) {
      sent += send_some(opened.client.fd(), std::string_view(head).substr(sent));
      loop.pump(1);
      if (loop.st->slot_fd[opened.slot] == opened.fd)
        most_buffered = std::max(most_buffered, loop.st->provision_pool[opened.slot].buffer.size());
      got += take_now(opened.client.fd());
      // Refused: closed, or closing while the rest of the head is dropped.
      closed = loop.st->slot_fd[opened.slot] != opened.fd ||
               loop.st->provision_pool[opened.slot].state == el::LINGERING;
      if (sent == head.size() && round > 20) break;
    }
    if (c.refused) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(got.substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r");
      // Never more than the limit and one receive were held.
      EXPECT_LE(most_buffered, static_cast<size_t>(cfg.max_header_bytes + cfg.buffer_size));
    } else {
      EXPECT_FALSE(closed);
      EXPECT_EQ(got, "");
      // The head still ends and is answered.
      ASSERT_TRUE(opened.client.send("\r\n"));
      loop.pump();
      EXPECT_EQ(take_now(opened.client.fd()).substr(0, 15), "HTTP/1.1 200 OK");
    }
  }
}

// A response write that does not move for the idle time closes its
// connection; one whose socket queue moves (the client reads, if slowly)
// is kept. The idle time is made to pass by moving the write's clock back.
TEST(LoopLimits, StalledWriteClosesAfterTheIdleTime) {
  ServerConfig cfg = quiet_config();
  cfg.idle_timeout = 60;
  DrivenLoop<> loop(cfg);
  auto& st = *loop.st;
  auto sweep_now = [&] {
    st.last_sweep_ns = 0;
    loop.pump(1, 0);
  };
  auto pass_idle_time = [&](int64_t slot) { st.write_moved_ns[slot] -= (cfg.idle_timeout + 1) * 1000000000LL; };
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "a slow reader" : "a reader that stopped");
    auto opened = loop.open(4096);
    const int64_t slot = opened.slot, fd = opened.fd;
    // More than the socket buffers on both ends can hold.
    ASSERT_TRUE(opened.client.send(get("/big?n=20000000")));
    for (int i = 0; i < 100 && st.provision_pool[slot].state != el::WRITING; ++i) loop.pump(1);
    ASSERT_EQ(st.provision_pool[slot].state, el::WRITING);
    loop.pump(5);
    sweep_now();  // the first look at the socket's queue
    ASSERT_EQ(st.slot_fd[slot], fd);
    if (reads) {
      ASSERT_EQ(loop_test::read_bytes(loop, opened.client.fd(), 200000).size(), 200000u);
    }
    pass_idle_time(slot);
    sweep_now();
    if (!reads) {
      EXPECT_NE(st.slot_fd[slot], fd);
      continue;
    }
    EXPECT_EQ(st.slot_fd[slot], fd);
    // Still writing, and its clock started again: then it stops moving (a
    // write readiness from the read may restart the clock once more).
    for (int i = 0; i < 3 && st.slot_fd[slot] == fd; ++i) {
      pass_idle_time(slot);
      sweep_now();
    }
    EXPECT_NE(st.slot_fd[slot], fd);
  }
}

// A large body is not copied into the outbox: the outbox frames the head,
// the body goes out from its own buffer behind it, and that buffer is given
// back as soon as its last byte is out, before the connection ends.
TEST(LoopLimits, ALargeBodyIsSentFromItsOwnBufferAndFreedOnceOut) {
  DrivenLoop<> loop(quiet_config());
  auto& st = *loop.st;
  auto opened = loop.open(4096);
  const int64_t slot = opened.slot;
  const size_t n = 3000000;
  ASSERT_TRUE(opened.client.send(get("/big?n=3000000") + get("/")));
  for (int i = 0; i < 100 && st.provision_pool[slot].state != el::WRITING; ++i) loop.pump(1);
  ASSERT_EQ(st.provision_pool[slot].state, el::WRITING);
  EXPECT_LT(st.outbox[slot].size(), 512u);
  EXPECT_EQ(st.provision_pool[slot].body_apart.size(), n);
  const std::string got = read_until(loop, opened.client.fd(), "Hello, World!");
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(got.substr(0, head_end).find("content-length: 3000000"), std::string::npos);
  ASSERT_GE(got.size(), head_end + 4 + n);
  EXPECT_TRUE(got.substr(head_end + 4, n) == loop_test::pattern(n));
  // The pipelined request behind it was answered on the same connection.
  EXPECT_TRUE(got.ends_with("Hello, World!")) << got.substr(head_end + 4 + n);
  EXPECT_EQ(st.slot_fd[slot], opened.fd);
  EXPECT_TRUE(st.provision_pool[slot].body_apart.empty());
}

// Passes every call to a real backend and records the timers added;
// `extra` events are appended to the next wait's records.
class RecordingBackend final : public vintra_http::event_loop_backend::EventLoopBackend {
 public:
  explicit RecordingBackend(vintra_http::event_loop_backend::EventLoopBackend& real) : real_(real) {}
  std::vector<kq::KEvent> extra;
  std::vector<uint64_t> timers_added;

  vintra_http::utils::Result<int64_t, vintra_http::utils::Error> poll(int64_t timeout_ms) override {
    auto n = real_.poll(timeout_ms);
    if (!n.ok()) return n;
    int64_t count = n.value();
    for (int64_t i = 0; i < count; ++i) events_[static_cast<size_t>(i)] = real_.events()[i];
    for (const auto& e : extra) events_[static_cast<size_t>(count++)] = e;
    extra.clear();
    return count;
  }
  void try_add_read(int64_t fd) override { real_.try_add_read(fd); }
  void try_add_write_oneshot(int64_t fd) override { real_.try_add_write_oneshot(fd); }
  void try_delete_read(int64_t fd) override { real_.try_delete_read(fd); }
  void try_add_timer(uint64_t ident, int64_t ms) override {
    timers_added.push_back(ident);
    real_.try_add_timer(ident, ms);
  }
  void try_delete_timer(uint64_t ident) override { real_.try_delete_timer(ident); }
  int64_t kq() const override { return real_.kq(); }
  const kq::KEvent* events() const override { return events_.data(); }

 private:
  vintra_http::event_loop_backend::EventLoopBackend& real_;
  std::array<kq::KEvent, 64> events_{};
};

TEST(LoopTimers, OnlyTheTickIdentifierRearmsTheTick) {
  ServerConfig cfg = quiet_config();
  cfg.tick_ms = 60000;
  DrivenLoop<> loop(cfg);
  RecordingBackend rec(*loop.backend);
  auto fire = [&](uint64_t ident) {
    kq::KEvent ev{};
    ev.ident = ident;
    ev.filter = kq::EVFILT_TIMER;
    rec.extra.push_back(ev);
    rec.timers_added.clear();
    auto n = rec.poll(0);
    ASSERT_TRUE(n.ok());
    el::_run_pass(loop.service, rec, *loop.st, n.value());
  };
  fire(el::TICK_TIMER_IDENT);
  EXPECT_EQ(rec.timers_added, std::vector<uint64_t>{el::TICK_TIMER_IDENT});
  // Past the heartbeat range but not the tick, and past the body range:
  // nobody's timer, so nothing is re-armed and no connection is touched.
  auto opened = loop.open();
  for (uint64_t ident : {el::TICK_TIMER_IDENT + 1, el::TICK_TIMER_IDENT + 0x1000,
                         el::BODY_TIMER_BASE + el::TIMER_RANGE + static_cast<uint64_t>(opened.fd)}) {
    SCOPED_TRACE(ident);
    fire(ident);
    EXPECT_TRUE(rec.timers_added.empty());
    EXPECT_EQ(loop.st->slot_fd[opened.slot], opened.fd);
  }
  ASSERT_TRUE(opened.client.send(get("/")));
  loop.pump();
  EXPECT_EQ(take_now(opened.client.fd()).substr(0, 15), "HTTP/1.1 200 OK");
}

// A WebSocket whose close frame is out waits a short while for the
// client's close: a write it still finishes in that time (a queued frame,
// or what a walk or heartbeat left over) does not lift the deadline, and no
// heartbeat follows the close frame.
TEST(LoopLimits, LingeringWebSocketKeepsItsDeadline) {
  ServerConfig cfg = quiet_config();
  cfg.heartbeat_ms = 60000;
  DrivenLoop<> loop(cfg);
  auto opened = loop.open();
  ASSERT_TRUE(opened.client.send(get("/ws")));
  loop.pump();
  ASSERT_NE(take_now(opened.client.fd()).find("HTTP/1.1 101"), std::string::npos);
  const int64_t slot = opened.slot, fd = opened.fd;
  auto& st = *loop.st;
  ASSERT_EQ(st.provision_pool[slot].state, el::WEBSOCKET);
  // The close frame went out: linger until the deadline.
  st.ws_states[slot].close_sent = true;
  const int64_t deadline = el::monotonic_ns() + 300000000;
  st.idle_deadline_ns[slot] = deadline;

  RecordingBackend rec(*loop.backend);
  kq::KEvent beat{};
  beat.ident = el::HEARTBEAT_TIMER_BASE + static_cast<uint64_t>(fd);
  beat.filter = kq::EVFILT_TIMER;
  rec.extra.push_back(beat);
  auto n = rec.poll(0);
  ASSERT_TRUE(n.ok());
  el::_run_pass(loop.service, rec, st, n.value());
  EXPECT_EQ(take_now(opened.client.fd()), "");

  // A frame left over from an earlier send finishes through the write path.
  st.outbox[slot] = {0x8a, 0x00};
  st.bytes_sent[slot] = 0;
  st.provision_pool[slot].state = el::WRITING;
  loop.backend->try_add_write_oneshot(fd);
  loop.pump();
  EXPECT_EQ(take_now(opened.client.fd()), std::string("\x8a\x00", 2));
  EXPECT_EQ(st.provision_pool[slot].state, el::WEBSOCKET);
  EXPECT_EQ(st.idle_deadline_ns[slot], deadline);
  // The client never sends its close: the slot goes once the deadline passed.
  for (int i = 0; i < 300 && st.slot_fd[slot] == fd; ++i) loop.pump(1, 10);
  EXPECT_NE(st.slot_fd[slot], fd);
  EXPECT_GE(el::monotonic_ns(), deadline);
}

}  // namespace
