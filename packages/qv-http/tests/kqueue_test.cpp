/*
 * Checks the kqueue-style layer and `KqueueBackend`, which sit on an epoll instance: `kernel_mask`
 * reads the queue's epoll fdinfo, and one test calls `epoll_ctl` on the queue directly. The tests
 * cover level-triggered reads, one-shot writes, EOF flags, edge-triggered listeners, and one-shot
 * timers firing in deadline order. They also cover the cap of 64 records per wait, records carried
 * over to the next wait, errno messages of failed calls, and descriptor numbers reused after
 * close. `poll_records` copies each wait's records into `Rec` values, because the backend's event
 * buffer is rewritten by the next wait.
 */
#include "loopback_listener.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/c/kqueue_backend.hpp"
#include "vintra_http/c/socket.hpp"
#include "vintra_http/c/socketpair.hpp"

namespace {

using namespace vintra_http::c::kqueue;
using vintra_http::c::kqueue_backend::KqueueBackend;

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value.
KqueueBackend make_backend() {
  auto b = KqueueBackend::create();
  EXPECT_TRUE(b.ok());
  return std::move(b).value();
}

// Owns two descriptors and closes both on destruction. A move leaves the source at -1, so exactly
// one owner closes each number.
struct Fds {
  int a = -1, b = -1;
  Fds() = default;
  Fds(Fds&& o) noexcept : a(std::exchange(o.a, -1)), b(std::exchange(o.b, -1)) {}
  // Closes the current pair before taking the other's. Assigning into a default `Fds` (both -1)
  // therefore closes nothing.
  Fds& operator=(Fds&& o) noexcept {
    if (this != &o) {
      close_a();
      close_b();
      a = std::exchange(o.a, -1);
      b = std::exchange(o.b, -1);
    }
    return *this;
  }
  static Fds pipe() {
    Fds f;
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    f.a = p[0];
    f.b = p[1];
    return f;
  }
  static Fds stream_pair() {
    Fds f;
    int p[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    f.a = p[0];
    f.b = p[1];
    return f;
  }
  // Resetting to -1 makes a second close, or the destructor after an explicit close, a no-op.
  void close_a() { if (a >= 0) ::close(a); a = -1; }
  void close_b() { if (b >= 0) ::close(b); b = -1; }
  ~Fds() { close_a(); close_b(); }
};

// A copy of one record's ident, filter and flags. `operator<` compares only ident then filter, so
// a `std::set<Rec>` collapses records that repeat the same pair.
struct Rec {
  uint64_t ident;
  int16_t filter;
  uint16_t flags;
  bool operator<(const Rec& o) const {
    return ident != o.ident ? ident < o.ident : filter < o.filter;
  }
};

// Runs one wait and checks that the count does not exceed `kMaxEvents` and that no record carries
// `EV_ERROR`. On a failed wait it returns an empty vector.
std::vector<Rec> poll_records(KqueueBackend& b, int64_t ms) {
  auto n = b.poll(ms);
  EXPECT_TRUE(n.ok());
  std::vector<Rec> out;
  if (!n.ok()) return out;
  EXPECT_LE(*n, kMaxEvents);
  for (int64_t i = 0; i < *n; ++i) {
    const KEvent& e = b.events()[i];
    EXPECT_EQ(e.flags & EV_ERROR, 0);
    out.push_back(Rec{e.ident, e.filter, e.flags});
  }
  return out;
}

int count_of(const std::vector<Rec>& v, uint64_t ident, int16_t filter) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const Rec& r) {
    return r.ident == ident && r.filter == filter;
  }));
}

// The epoll mask the kernel holds for `fd` in queue `kq`; -1 when absent.
long kernel_mask(int64_t kq, int fd) {
  // Each watched descriptor shows up as a line like "tfd: 5 events: 19 ...", whose third field is
  // a hex mask; "19" parses to 25. Lines that do not fit the four-token shape fail extraction and
  // are skipped.
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(kq));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key, events_key;
    int tfd;
    std::string mask;
    if (ls >> key >> tfd >> events_key >> mask && key == "tfd:" && tfd == fd)
      return std::stol(mask, nullptr, 16);
  }
  // Also returned when the fdinfo file cannot be opened.
  return -1;
}

// Asserts that the whole string was written in one call; the default writes the single byte "x".
void put(int fd, const char* s = "x") { ASSERT_EQ(::write(fd, s, strlen(s)), (ssize_t)strlen(s)); }

TEST(KqueueRead, LevelTriggeredUntilDrainedAndRepeatedAddIsHarmless) {
  auto b = make_backend();
  auto p = Fds::pipe();
  b.try_add_read(p.a);
  // The identical second add neither fails nor doubles the record: each later wait reports exactly
  // one.
  b.try_add_read(p.a);
  EXPECT_TRUE(poll_records(b, 0).empty());
  put(p.b);
  // The byte is left unread, so a level-triggered read is reported again in the second wait.
  for (int round = 0; round < 2; ++round) {
    auto got = poll_records(b, 1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ident, (uint64_t)p.a);
    EXPECT_EQ(got[0].filter, EVFILT_READ);
    EXPECT_EQ(got[0].flags & EV_EOF, 0);
  }
  char c;
  ASSERT_EQ(::read(p.a, &c, 1), 1);
  EXPECT_TRUE(poll_records(b, 0).empty());
}

TEST(KqueueRead, DeleteStopsEventsAndLeavesEpoll) {
  auto b = make_backend();
  auto p = Fds::pipe();
  b.try_add_read(p.a);
  // A mask of zero or more means the pipe is in the epoll set.
  EXPECT_GE(kernel_mask(b.kq(), p.a), 0);
  put(p.b);
  // Deleting with data pending yields no record and removes the descriptor from the epoll set.
  b.try_delete_read(p.a);
  EXPECT_EQ(kernel_mask(b.kq(), p.a), -1);
  EXPECT_TRUE(poll_records(b, 0).empty());
  // Deleting again, or what was never added, reports ENOENT; try_ drops it.
  auto again = kevent_register_one(b.kq(), p.a, EVFILT_READ, EV_DELETE);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "kevent_register_one failed, errno: No such file or directory");
  b.try_delete_read(p.a);
  b.try_delete_read(12345);
  EXPECT_TRUE(poll_records(b, 0).empty());
}

TEST(KqueueWrite, OneShotFiresOnceIndependentOfRead) {
  auto b = make_backend();
  auto s = Fds::stream_pair();
  put(s.b);  // s.a is readable and writable
  b.try_add_read(s.a);
  // Read and one-shot write on the same socket share one epoll entry, whose mask combines both
  // interests.
  b.try_add_write_oneshot(s.a);
  long both = kernel_mask(b.kq(), s.a);
  EXPECT_NE(both & 0x4, 0);  // EPOLLOUT
  auto first = poll_records(b, 1000);
  EXPECT_EQ(count_of(first, s.a, EVFILT_READ), 1);
  EXPECT_EQ(count_of(first, s.a, EVFILT_WRITE), 1);
  // Once the write has fired, the write bit is cleared from the mask while read interest stays.
  EXPECT_EQ(kernel_mask(b.kq(), s.a) & 0x4, 0);
  for (const auto& r : first) {
    if (r.filter == EVFILT_WRITE) {
      EXPECT_NE(r.flags & EV_ONESHOT, 0);
    }
  }
  // Read is still level-triggered and reported; the spent write is not.
  auto second = poll_records(b, 0);
  EXPECT_EQ(count_of(second, s.a, EVFILT_READ), 1);
  EXPECT_EQ(count_of(second, s.a, EVFILT_WRITE), 0);
  // Write interest alone, then deleted before it is collected.
  b.try_delete_read(s.a);
  b.try_add_write_oneshot(s.a);
  ASSERT_TRUE(kevent_register_one(b.kq(), s.a, EVFILT_WRITE, EV_DELETE).ok());
  EXPECT_EQ(kernel_mask(b.kq(), s.a), -1);
  EXPECT_TRUE(poll_records(b, 0).empty());
}

TEST(KqueueEof, PeerCloseWithUnreadData) {
  auto b = make_backend();
  auto s = Fds::stream_pair();
  // Three bytes are written and the peer is closed before registration. The single read record
  // carries `EV_EOF` while the data is still readable: `read` returns 3, then 0.
  put(s.b, "abc");
  s.close_b();
  b.try_add_read(s.a);
  auto got = poll_records(b, 1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].filter, EVFILT_READ);
  EXPECT_NE(got[0].flags & EV_EOF, 0);
  char buf[8];
  EXPECT_EQ(::read(s.a, buf, sizeof buf), 3);
  EXPECT_EQ(::read(s.a, buf, sizeof buf), 0);

  // A pipe whose writer went away; and write interest on a closed peer.
  auto p = Fds::pipe();
  b.try_add_read(p.a);
  p.close_b();
  got = poll_records(b, 1000);
  EXPECT_EQ(count_of(got, p.a, EVFILT_READ), 1);
  for (const auto& r : got) {
    if (r.ident == (uint64_t)p.a) {
      EXPECT_NE(r.flags & EV_EOF, 0);
    }
  }

  auto w = Fds::stream_pair();
  w.close_b();
  // Write interest on a socket whose peer is gone still fires once, flagged `EV_EOF`.
  b.try_add_write_oneshot(w.a);
  got = poll_records(b, 1000);
  ASSERT_EQ(count_of(got, w.a, EVFILT_WRITE), 1);
  for (const auto& r : got) {
    if (r.ident == (uint64_t)w.a) {
      EXPECT_NE(r.flags & EV_EOF, 0);
    }
  }
  // The fired one-shot left no interest: the hang-up does not come back.
  got = poll_records(b, 0);
  EXPECT_EQ(count_of(got, w.a, EVFILT_WRITE), 0);
  EXPECT_EQ(kernel_mask(b.kq(), w.a), -1);
}

// A nonblocking loopback listener whose port comes from the helper. `connect_client` returns a
// connected socket that the caller must close.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = qv_test::listen_on_loopback(SOCK_NONBLOCK, port);
    EXPECT_GE(fd, 0);
  }
  ~Listener() { ::close(fd); }
  int connect_client() const {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(c, (sockaddr*)&a, sizeof a), 0);
    return c;
  }
};

TEST(KqueueListener, EdgeTriggeredWithZeroData) {
  auto b = make_backend();
  Listener l;
  // `EV_CLEAR` makes the listener's read interest edge-triggered.
  ASSERT_TRUE(kevent_register_one(b.kq(), l.fd, EVFILT_READ, EV_ADD | EV_CLEAR).ok());
  int c1 = l.connect_client();
  auto n = b.poll(1000);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1);
  EXPECT_EQ(b.events()[0].ident, (uint64_t)l.fd);
  EXPECT_EQ(b.events()[0].filter, EVFILT_READ);
  // A listener record reports `data` as 0, not a pending-connection count.
  EXPECT_EQ(b.events()[0].data, 0);
  // Not accepted, but the edge was reported: nothing more until a new one.
  EXPECT_TRUE(poll_records(b, 0).empty());
  // A second connection is a new edge, so exactly one more record follows.
  int c2 = l.connect_client();
  auto got = poll_records(b, 1000);
  EXPECT_EQ(count_of(got, l.fd, EVFILT_READ), 1);
  ::close(c1);
  ::close(c2);
}

TEST(KqueueTimer, FireInDeadlineOrderOnce) {
  auto b = make_backend();
  // 100 ms apart, so a busy machine pausing the test between two adds
  // cannot swap deadlines.
  b.try_add_timer(0x200000 + 7, 300);
  // Added out of order. The expected firing order is 100 ms, 200 ms, 300 ms, giving idents
  // 0x400007, 0x500000, 0x200007.
  b.try_add_timer(0x400000 + 7, 100);
  b.try_add_timer(0x500000, 200);
  std::vector<uint64_t> fired;
  // A long caller time-out: the wait is cut short by the timers.
  while (fired.size() < 3) {
    // A single wait may return one or several timers. The 60 s timeout is never reached, because
    // the nearest deadline ends the wait.
    for (const auto& r : poll_records(b, 60000)) {
      EXPECT_EQ(r.filter, EVFILT_TIMER);
      fired.push_back(r.ident);
    }
  }
  EXPECT_EQ(fired, (std::vector<uint64_t>{0x400007, 0x500000, 0x200007}));
  EXPECT_TRUE(poll_records(b, 0).empty());
}

TEST(KqueueTimer, ReAddReArmsAndDeleteIsHarmless) {
  auto b = make_backend();
  const uint64_t t = 0x200000 + 3, u = 0x200000 + 4;
  b.try_add_timer(t, 5);
  // Re-adding the same ident replaces its deadline, so only `u` at 40 ms fires in the first wait
  // loop.
  b.try_add_timer(t, 600000);  // pushed far out: the 5 ms deadline is gone
  b.try_add_timer(u, 40);
  std::vector<Rec> got;
  while (got.empty()) got = poll_records(b, 60000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ident, u);
  // Re-adding with delay 0 makes `t` due at once; its record carries `EV_ONESHOT`.
  b.try_add_timer(t, 0);  // and pulled in again
  got = poll_records(b, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ident, t);
  EXPECT_NE(got[0].flags & EV_ONESHOT, 0);
  EXPECT_TRUE(poll_records(b, 0).empty());

  // A fired one-shot timer is gone, so `EV_DELETE` reports ENOENT. `try_delete_timer` swallows the
  // error.
  auto missing = kevent_register_one(b.kq(), t, EVFILT_TIMER, EV_DELETE);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "kevent_register_one failed, errno: No such file or directory");
  b.try_delete_timer(t);
  // A timer added and deleted before any wait leaves no record.
  b.try_add_timer(t, 0);
  b.try_delete_timer(t);
  EXPECT_TRUE(poll_records(b, 0).empty());
}

TEST(KqueueTimer, TimersAndDescriptorsLiveApart) {
  auto b = make_backend();
  auto p = Fds::pipe();
  b.try_add_read(p.a);
  // A timer ident equal to the pipe's descriptor number does not touch the pipe's read interest;
  // deleting the timer leaves the read registration in place.
  b.try_add_timer(static_cast<uint64_t>(p.a), 0);  // same number, other namespace
  b.try_delete_timer(static_cast<uint64_t>(p.a));
  put(p.b);
  auto got = poll_records(b, 1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].filter, EVFILT_READ);
}

TEST(KqueueWait, MoreThan64ReadyComeOverTwoWaits) {
  auto b = make_backend();
  std::vector<Fds> pipes(100);
  for (auto& p : pipes) {
    p = Fds::pipe();
    put(p.b);
    b.try_add_read(p.a);
  }
  std::set<uint64_t> seen;
  for (int wait = 0; wait < 2; ++wait) {
    auto got = poll_records(b, 1000);
    // 100 ready pipes, but each wait is capped at 64. The pipes stay readable, so the second wait
    // again returns 64. Two waits give 128 records covering all 100 pipes, so at least 28 repeat.
    EXPECT_EQ(got.size(), 64u);
    // Within one wait, no ident/filter pair appears twice.
    std::set<Rec> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
    for (const auto& r : got) seen.insert(r.ident);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(KqueueWait, RecordThatDoesNotFitComesNextTime) {
  auto q = kqueue_create();
  ASSERT_TRUE(q.ok());
  int kq = *q;
  auto s = Fds::stream_pair();
  put(s.b);
  // Edge-triggered read plus one-shot write: the kernel reports neither
  // again by itself, so the record left over from a full wait must be kept.
  ASSERT_TRUE(kevent_register_one(kq, s.a, EVFILT_READ, EV_ADD | EV_CLEAR).ok());
  ASSERT_TRUE(kevent_register_one(kq, s.a, EVFILT_WRITE, EV_ADD | EV_ONESHOT).ok());
  KEvent ev[1];
  // A one-record buffer holds only the read; the ready one-shot write must be kept for the next
  // wait.
  auto n = kevent_poll(kq, ev, 1, 1000);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1);
  EXPECT_EQ(ev[0].filter, EVFILT_READ);
  EXPECT_NE(ev[0].flags & EV_CLEAR, 0);
  // A zero-timeout wait returns the kept write record.
  n = kevent_poll(kq, ev, 1, 0);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1);
  EXPECT_EQ(ev[0].filter, EVFILT_WRITE);
  // The one-shot is spent (a repeated read edge may follow the change).
  for (int i = 0; i < 3; ++i) {
    n = kevent_poll(kq, ev, 1, 0);
    ASSERT_TRUE(n.ok());
    if (*n == 1) {
      EXPECT_EQ(ev[0].filter, EVFILT_READ);
    }
  }
  kqueue_close(kq);
}

TEST(KqueueWait, KeptRecordDroppedWhenItsInterestIsDeleted) {
  auto q = kqueue_create();
  ASSERT_TRUE(q.ok());
  int kq = *q;
  auto s = Fds::stream_pair();
  put(s.b);
  // Read is level-triggered here, so it keeps coming back after the kept write record is deleted.
  ASSERT_TRUE(kevent_register_one(kq, s.a, EVFILT_READ, EV_ADD).ok());
  ASSERT_TRUE(kevent_register_one(kq, s.a, EVFILT_WRITE, EV_ADD | EV_ONESHOT).ok());
  KEvent ev[4];
  auto n = kevent_poll(kq, ev, 1, 1000);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1);
  EXPECT_EQ(ev[0].filter, EVFILT_READ);
  // Deleting write interest drops its kept record: the next two waits see only the read.
  ASSERT_TRUE(kevent_register_one(kq, s.a, EVFILT_WRITE, EV_DELETE).ok());
  for (int i = 0; i < 2; ++i) {
    n = kevent_poll(kq, ev, 4, 0);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 1);
    EXPECT_EQ(ev[0].filter, EVFILT_READ);
  }
  // A wait with room for zero records succeeds and returns 0.
  EXPECT_EQ(kevent_poll(kq, ev, 0, 0).value(), 0);
  kqueue_close(kq);
}

TEST(KqueueRegister, Failures) {
  auto b = make_backend();
  auto p = Fds::pipe();
  int closed = p.a;
  p.close_a();
  // A just-closed descriptor number fails with EBADF, and the message carries the errno text.
  auto bad = kevent_register_one(b.kq(), closed, EVFILT_READ, EV_ADD);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "kevent_register_one failed, errno: Bad file descriptor");
  // Idents beyond any open descriptor, a filter of -5, flags of 0, and a timer whose last argument
  // is -1 are all refused.
  EXPECT_FALSE(kevent_register_one(b.kq(), 2'000'000'000, EVFILT_READ, EV_ADD).ok());
  EXPECT_FALSE(kevent_register_one(b.kq(), uint64_t{1} << 40, EVFILT_READ, EV_ADD).ok());
  EXPECT_FALSE(kevent_register_one(b.kq(), p.b, -5, EV_ADD).ok());
  EXPECT_FALSE(kevent_register_one(b.kq(), p.b, EVFILT_READ, 0).ok());
  EXPECT_FALSE(kevent_register_one(b.kq(), 1, EVFILT_TIMER, EV_ADD, 0, -1).ok());
  // A descriptor that is no queue.
  auto not_queue = kevent_register_one(p.b, p.b, EVFILT_WRITE, EV_ADD);
  ASSERT_FALSE(not_queue.ok());
  EXPECT_EQ(not_queue.error().message(), "kevent_register_one failed, errno: Bad file descriptor");
  KEvent ev[4];
  auto np = kevent_poll(-1, ev, 4, 0);
  ASSERT_FALSE(np.ok());
  EXPECT_EQ(np.error().message(), "kevent_poll failed, errno: Bad file descriptor");
  // None of the refused calls left a record behind.
  EXPECT_TRUE(poll_records(b, 0).empty());
}

TEST(KqueueRegister, DescriptorNumberReusedAfterDeleteOrClose) {
  auto b = make_backend();
  auto p = Fds::pipe();
  int n = p.a;
  b.try_add_read(p.a);
  b.try_delete_read(p.a);
  p.close_a();
  p.close_b();
  auto q = Fds::pipe();
  // POSIX gives the lowest free numbers, so the new pipe's read end reuses `n`.
  ASSERT_EQ(q.a, n);
  b.try_add_read(q.a);
  put(q.b);
  auto got = poll_records(b, 1000);
  EXPECT_EQ(count_of(got, n, EVFILT_READ), 1);

  // Closed with read interest still on: a later change on the reused number
  // still reaches the kernel.
  q.close_a();
  auto s = Fds::stream_pair();
  ASSERT_EQ(s.a, n);
  b.try_add_write_oneshot(s.a);
  got = poll_records(b, 1000);
  EXPECT_EQ(count_of(got, n, EVFILT_WRITE), 1);
}

TEST(KqueueRegister, AcceptedNumberDoesNotInheritStaleInterest) {
  auto b = make_backend();
  Listener l;
  int c1 = l.connect_client();
  auto first = vintra_http::c::socket::accept_with_peer(l.fd);
  ASSERT_TRUE(first.ok());
  int n = first->fd;
  b.try_add_read(n);
  ::close(n);  // closed with its read interest still recorded
  ::close(c1);
  int c2 = l.connect_client();
  auto second = vintra_http::c::socket::accept_with_peer(l.fd);
  ASSERT_TRUE(second.ok());
  // The second accepted connection gets the number of the one closed with read interest recorded.
  ASSERT_EQ(second->fd, n);
  // The same registration again must reach the kernel for the new socket.
  b.try_add_read(n);
  // The same read registration is not skipped as unchanged: the new socket is in the epoll set.
  EXPECT_GE(kernel_mask(b.kq(), n), 0);
  put(c2);
  auto got = poll_records(b, 1000);
  EXPECT_EQ(count_of(got, n, EVFILT_READ), 1);
  b.try_delete_read(n);
  ::close(n);
  ::close(c2);

  // Same for datagram pairs: write interest recorded for the old number
  // does not come back with only read interest asked for.
  auto pair = vintra_http::c::socketpair::socketpair_dgram();
  ASSERT_TRUE(pair.ok());
  int d = pair->first;
  // Write and read interest are recorded for `d`, then both sockets are closed while still
  // registered.
  b.try_add_write_oneshot(d);
  b.try_add_read(d);
  ::close(pair->first);
  ::close(pair->second);
  auto again = vintra_http::c::socketpair::socketpair_dgram();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->first, d);
  b.try_add_read(d);
  // After the number is reused with only read asked for, the stale write interest does not
  // reappear in the mask.
  EXPECT_EQ(kernel_mask(b.kq(), d) & EPOLLOUT, 0);
  // The new datagram socket has no data and no write interest, so nothing is reported.
  EXPECT_TRUE(poll_records(b, 0).empty());
  ::close(again->first);
  ::close(again->second);
}

TEST(KqueueWait, KeptRecordOfAClosedDescriptorIsDropped) {
  auto q = kqueue_create();
  ASSERT_TRUE(q.ok());
  int kq = *q;
  auto pair = vintra_http::c::socketpair::socketpair_dgram();
  ASSERT_TRUE(pair.ok());
  int d = pair->first;
  put(pair->second);
  ASSERT_TRUE(kevent_register_one(kq, d, EVFILT_READ, EV_ADD).ok());
  ASSERT_TRUE(kevent_register_one(kq, d, EVFILT_WRITE, EV_ADD | EV_ONESHOT).ok());
  KEvent ev[4];
  auto n = kevent_poll(kq, ev, 1, 1000);
  ASSERT_TRUE(n.ok());
  // The one-shot write record is held over from this one-record wait.
  ASSERT_EQ(*n, 1);  // the write record waits for the next wait
  ::close(pair->first);
  ::close(pair->second);
  auto again = vintra_http::c::socketpair::socketpair_dgram();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->first, d);
  n = kevent_poll(kq, ev, 4, 0);
  ASSERT_TRUE(n.ok());
  // The held write record belonged to the closed socket. Once the number is reused, it is dropped
  // rather than reported against the new socket.
  EXPECT_EQ(*n, 0);
  ::close(again->first);
  ::close(again->second);
  kqueue_close(kq);
}

TEST(KqueueRegister, UnchangedInterestMakesNoKernelCall) {
  auto b = make_backend();
  auto p = Fds::pipe();
  b.try_add_read(p.a);
  ASSERT_GE(kernel_mask(b.kq(), p.a), 0);
  // Take it out of the kernel behind the layer's back: an add that changes
  // nothing must not touch the kernel, so it stays out.
  ASSERT_EQ(::epoll_ctl(static_cast<int>(b.kq()), EPOLL_CTL_DEL, p.a, nullptr), 0);
  b.try_add_read(p.a);
  // Still -1: an add identical to the recorded interest made no kernel call.
  EXPECT_EQ(kernel_mask(b.kq(), p.a), -1);
  // A real change does reach it.
  b.try_add_write_oneshot(p.b);
  // Write interest on a different descriptor is a real change, so it is registered.
  EXPECT_GE(kernel_mask(b.kq(), p.b), 0);
}

TEST(KqueueTimer, WithoutOneShotItRepeatsUntilDeleted) {
  auto q = kqueue_create();
  ASSERT_TRUE(q.ok());
  int kq = *q;
  // A timer without `EV_ONESHOT`, given a last argument of 1, keeps firing. Each record has
  // `EV_ONESHOT` clear.
  ASSERT_TRUE(kevent_register_one(kq, 0x500000, EVFILT_TIMER, EV_ADD, 0, 1).ok());
  KEvent ev[4];
  int fired = 0;
  while (fired < 3) {
    auto n = kevent_poll(kq, ev, 4, 60000);
    ASSERT_TRUE(n.ok());
    for (int64_t i = 0; i < *n; ++i) {
      EXPECT_EQ(ev[i].ident, 0x500000u);
      EXPECT_EQ(ev[i].flags & EV_ONESHOT, 0);
      ++fired;
    }
  }
  ASSERT_TRUE(kevent_register_one(kq, 0x500000, EVFILT_TIMER, EV_DELETE).ok());
  auto n = kevent_poll(kq, ev, 4, 5);
  ASSERT_TRUE(n.ok());
  // After `EV_DELETE`, a 5 ms wait sees no further firing.
  EXPECT_EQ(*n, 0);
  kqueue_close(kq);
}

TEST(KqueueWait, TimeoutZeroReturnsAtOnce) {
  auto b = make_backend();
  // A zero timeout returns at once with no records.
  auto n = b.poll(0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  auto moved = std::move(b);
  EXPECT_GE(moved.kq(), 0);
  // The moved-from backend reports -1; the moved-to one keeps the queue and can still wait.
  EXPECT_EQ(b.kq(), -1);
  EXPECT_TRUE(moved.poll(0).ok());
}

}  // namespace
