// Closing connection slots, on a loop state built directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/event_loop.hpp"

namespace el = vintra_http::event_loop;
using vintra_http::server_config::ServerConfig;

namespace {

struct RecordingService : vintra_http::service::HTTPService {
  std::vector<int64_t> disconnected;
  vintra_http::http::response::HTTPResponse func(const vintra_http::http::request::HTTPRequest&) override {
    throw std::runtime_error("not used");
  }
  void sse_slot_disconnected(int64_t slot) override { disconnected.push_back(slot); }
};

struct Fixture {
  Fixture() : backend(vintra_http::c::kqueue_backend::KqueueBackend::create().value()) {
    cfg.max_connections = 4;
    st = std::make_unique<el::LoopState>(cfg, nullptr);
  }
  // Opens a slot on one end of a socket pair; returns the peer end.
  int open_slot(int64_t& slot, int64_t& fd) {
    int sp[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    slot = st->provision_pool.borrow().value();
    fd = sp[0];
    st->slot_fd[slot] = fd;
    st->fd_to_slot[static_cast<size_t>(fd)] = slot;
    st->active += 1;
    return sp[1];
  }
  ServerConfig cfg;
  vintra_http::c::kqueue_backend::KqueueBackend backend;
  std::unique_ptr<el::LoopState> st;
  RecordingService svc;
};

bool peer_sees_eof(int peer) {
  char b;
  return ::read(peer, &b, 1) == 0;
}

TEST(CloseSlot, FreesEverythingAndCountsEveryClose) {
  Fixture f;  // metrics off: closes are counted all the same
  int64_t slot, fd;
  int peer = f.open_slot(slot, fd);
  auto& p = f.st->provision_pool[slot];
  p.buffer.assign(1 << 20, 'x');  // one large upload
  f.st->outbox[slot].assign(1 << 20, 'y');  // and a large response cut off mid-write
  p.spare_outbox.clear();
  p.spare_outbox.shrink_to_fit();
  p.requests_served = 5;
  p.state = el::WRITING;
  int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  p.file_fd = file;
  p.file_remaining = 10;
  f.st->is_sse[slot] = 1;
  el::_close_slot(f.backend, f.svc, *f.st, slot, fd);
  EXPECT_EQ(f.svc.disconnected, std::vector<int64_t>{slot});
  EXPECT_EQ(f.st->slot_fd[slot], -1);
  EXPECT_EQ(f.st->fd_to_slot[static_cast<size_t>(fd)], -1);
  EXPECT_EQ(f.st->active, 0);
  EXPECT_EQ(f.st->server_metrics.closes_total, 1);
  EXPECT_EQ(f.st->is_sse[slot], 0);
  EXPECT_EQ(p.requests_served, 0);
  EXPECT_EQ(p.state, el::READING_HEADERS);
  EXPECT_EQ(p.file_fd, -1);
  EXPECT_EQ(p.file_remaining, 0);
  EXPECT_EQ(::fcntl(file, F_GETFD), -1);  // the file descriptor was closed
  EXPECT_TRUE(p.buffer.empty());
  EXPECT_LE(p.buffer.capacity(), 64u * 1024);  // the large buffers were given back
  EXPECT_LE(f.st->outbox[slot].capacity(), 64u * 1024);
  EXPECT_LE(p.spare_outbox.capacity(), 64u * 1024);
  EXPECT_TRUE(f.st->outbox[slot].empty());
  EXPECT_EQ(f.st->provision_pool.available_count(), 4);
  EXPECT_TRUE(peer_sees_eof(peer));
  ::close(peer);
}

TEST(CloseSlot, ParkedSlotStaysTakenUntilItsAnswerIsCollected) {
  Fixture f;
  int64_t slot, fd;
  int peer = f.open_slot(slot, fd);
  f.st->offload.parked[slot] = 1;
  el::_close_slot(f.backend, f.svc, *f.st, slot, fd);
  EXPECT_EQ(f.st->slot_fd[slot], -1);
  EXPECT_EQ(f.st->provision_pool.available_count(), 3);
  int64_t next = f.st->provision_pool.borrow().value();
  EXPECT_NE(next, slot);
  EXPECT_TRUE(f.svc.disconnected.empty());
  ::close(peer);
}

TEST(CloseSlot, BetweenRequestsClosesOnlyIdleSlots) {
  Fixture f;
  int64_t s[4], fd[4];
  int peer[4];
  for (int i = 0; i < 4; ++i) peer[i] = f.open_slot(s[i], fd[i]);
  f.st->provision_pool[s[1]].buffer.assign(3, 'G');  // part of a next request arrived
  f.st->provision_pool[s[2]].state = el::WRITING;
  f.st->offload.parked[s[3]] = 1;
  f.st->provision_pool[s[3]].state = el::READING_HEADERS;
  el::_close_between_requests(f.backend, f.svc, *f.st, 4);
  EXPECT_EQ(f.st->slot_fd[s[0]], -1);
  EXPECT_NE(f.st->slot_fd[s[1]], -1);
  EXPECT_NE(f.st->slot_fd[s[2]], -1);
  EXPECT_NE(f.st->slot_fd[s[3]], -1);
  EXPECT_EQ(f.st->active, 3);
  for (int i = 0; i < 4; ++i) ::close(peer[i]);
  for (int i = 1; i < 4; ++i) ::close(static_cast<int>(fd[i]));
}

}  // namespace
