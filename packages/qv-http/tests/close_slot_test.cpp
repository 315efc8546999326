// Closing connection slots, on a loop driven pass by pass; the slots are
// opened by the loop's own accept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "driven_loop.hpp"

namespace el = vintra_http::event_loop;
using vintra_http::server_config::ServerConfig;

namespace {

struct Fixture {
  static ServerConfig four() {
    ServerConfig cfg = loop_test::quiet_config();
    cfg.max_connections = 4;
    return cfg;
  }
  Fixture() : loop(four()), backend(*loop.backend), st(loop.st), svc(loop.service) {}
  loop_test::DrivenLoop<> loop;
  vintra_http::c::kqueue_backend::KqueueBackend& backend;
  std::unique_ptr<el::LoopState>& st;
  loop_test::TestService& svc;
};

bool peer_sees_eof(int peer) {
  char b;
  return ::read(peer, &b, 1) == 0;
}

TEST(CloseSlot, FreesEverythingAndCountsEveryClose) {
  Fixture f;  // metrics off: closes are counted all the same
  auto opened = f.loop.open();
  const int64_t slot = opened.slot, fd = opened.fd;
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
  EXPECT_TRUE(peer_sees_eof(opened.client.fd()));
}

TEST(CloseSlot, ParkedSlotStaysTakenUntilItsAnswerIsCollected) {
  Fixture f;
  auto opened = f.loop.open();
  const int64_t slot = opened.slot, fd = opened.fd;
  f.st->offload.parked[slot] = 1;
  el::_close_slot(f.backend, f.svc, *f.st, slot, fd);
  EXPECT_EQ(f.st->slot_fd[slot], -1);
  EXPECT_EQ(f.st->provision_pool.available_count(), 3);
  int64_t next = f.st->provision_pool.borrow().value();
  EXPECT_NE(next, slot);
  EXPECT_TRUE(f.svc.disconnected.empty());
  f.st->offload.parked[slot] = 0;
  f.st->provision_pool.release(slot);
  f.st->provision_pool.release(next);
}

TEST(CloseSlot, AStreamTheServiceHoldsEndsWithItsConnection) {
  // A stream whose head never went out (its slot answered 500 instead) is
  // still the service's: closing the slot must tell it, or its writer
  // keeps producing for the slot's next connection.
  Fixture f;
  auto opened = f.loop.open();
  f.svc.streams.insert(opened.slot);
  el::_close_slot(f.backend, f.svc, *f.st, opened.slot, opened.fd);
  EXPECT_EQ(f.svc.disconnected, std::vector<int64_t>{opened.slot});
  auto plain = f.loop.open();
  el::_close_slot(f.backend, f.svc, *f.st, plain.slot, plain.fd);
  EXPECT_EQ(f.svc.disconnected, std::vector<int64_t>{opened.slot}) << "a plain close tells nobody";
}

TEST(CloseSlot, BetweenRequestsClosesOnlyIdleSlots) {
  Fixture f;
  std::vector<loop_test::DrivenLoop<>::Opened> opened;
  int64_t s[4];
  for (int i = 0; i < 4; ++i) {
    opened.push_back(f.loop.open());
    s[i] = opened.back().slot;
  }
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
  f.st->provision_pool[s[1]].buffer.clear();
  f.st->offload.parked[s[3]] = 0;
}

}  // namespace
