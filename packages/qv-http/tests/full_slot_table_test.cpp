// A loop whose every slot is taken: a new client takes the place of the
// connection kept alive idle the longest; a connection with anything in
// progress is never closed for it, and with no idle one the new client
// waits in the listen queue (not accepted and dropped, and without waking
// the loop) until a slot frees. Nothing is closed for a client another
// worker on the same listener took. Driven pass by pass with a small slot
// table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "channel_harness.hpp"
#include "driven_loop.hpp"

namespace {

using loop_test::Client;
using loop_test::DrivenLoop;
using loop_test::get;
using loop_test::quiet_config;
using loop_test::read_until;
using loop_test::take_now;
using vintra_http::server_config::ServerConfig;
namespace el = vintra_http::event_loop;

// Run at every accept this binary makes, just before it: what another
// worker or a client does between the loop's choice and its accept.
std::function<void()> before_accept;

int real_accept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags));
}

}  // namespace

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (before_accept) before_accept();
  return real_accept(fd, addr, len, flags);
}

namespace {

class AtAccept {
 public:
  explicit AtAccept(std::function<void()> f) { before_accept = std::move(f); }
  ~AtAccept() { before_accept = nullptr; }
  AtAccept(const AtAccept&) = delete;
};

// Another worker on the loop's listener that wins the race for the first
// client it finds waiting when the loop goes to accept. In this process it
// takes a descriptor of the loop's, as another process would take a file
// of the system's.
class OtherWorker {
 public:
  explicit OtherWorker(int64_t listen_fd)
      : hook_([this, listen_fd] {
          if (took_ < 0) took_ = real_accept(static_cast<int>(listen_fd), nullptr, nullptr, SOCK_CLOEXEC);
        }) {}
  ~OtherWorker() {
    if (took_ >= 0) ::close(took_);
  }
  OtherWorker(const OtherWorker&) = delete;
  bool took() const { return took_ >= 0; }

 private:
  int took_ = -1;
  AtAccept hook_;
};

ServerConfig slots(int64_t n) {
  ServerConfig cfg = quiet_config();
  cfg.max_connections = n;
  return cfg;
}

// What the client's side shows now without waiting.
enum class Seen { Nothing, Bytes, Closed };
Seen seen(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 ? Seen::Closed : n > 0 ? Seen::Bytes : Seen::Nothing;
}
void PrintTo(Seen s, std::ostream* os) {
  *os << (s == Seen::Closed ? "closed" : s == Seen::Bytes ? "bytes" : "nothing");
}

template <class Loop>
void served(Loop& loop, Client& c, const std::string& path = "/") {
  ASSERT_TRUE(c.send(get(path)));
  ASSERT_TRUE(read_until(loop, c.fd(), "Hello, World!").ends_with("Hello, World!"));
}

TEST(FullSlotTable, ANewClientTakesThePlaceOfTheLongestIdle) {
  DrivenLoop<> loop(slots(4));
  std::vector<DrivenLoop<>::Opened> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(loop.open());
    served(loop, kept.back().client);
  }
  // A second request makes the second connection the most recently idle:
  // idle the longest are now the first, then the third, then the fourth.
  served(loop, kept[1].client);
  std::vector<Client> fresh;
  for (const size_t gone : {0u, 2u}) {
    fresh.emplace_back(loop.port);
    ASSERT_TRUE(fresh.back().connected());
    served(loop, fresh.back());
    EXPECT_EQ(seen(kept[gone].client.fd()), Seen::Closed) << gone;
  }
  for (const size_t stays : {1u, 3u}) {
    EXPECT_EQ(seen(kept[stays].client.fd()), Seen::Nothing) << stays;
    served(loop, kept[stays].client);
  }
}

TEST(FullSlotTable, WithNoIdleConnectionANewClientWaitsForAFreedSlot) {
  DrivenLoop<> loop(slots(5));
  auto& st = *loop.st;
  // A first head in progress; a kept-alive connection whose next head has
  // begun; a held event stream; a WebSocket; a kept-alive connection whose
  // next request is in its socket, not yet read by the loop.
  auto first = loop.open();
  ASSERT_TRUE(first.client.send("GET / HTTP/1.1\r\n"));
  auto next_begun = loop.open();
  served(loop, next_begun.client);
  ASSERT_TRUE(next_begun.client.send("GET / HT"));
  auto sse = loop.open();
  ASSERT_TRUE(sse.client.send(get("/sse")));
  ASSERT_NE(read_until(loop, sse.client.fd(), "\r\n\r\n").find("text/event-stream"), std::string::npos);
  auto ws = loop.open();
  ASSERT_TRUE(ws.client.send(get("/ws")));
  ASSERT_NE(read_until(loop, ws.client.fd(), "\r\n\r\n").find(" 101 "), std::string::npos);
  auto unread = loop.open();
  served(loop, unread.client);
  loop.backend->try_delete_read(unread.fd);
  st.read_registered[unread.slot] = 0;
  ASSERT_TRUE(unread.client.send(get("/")));
  loop.pump();
  const std::vector<const DrivenLoop<>::Opened*> all = {&first, &next_begun, &sse, &ws, &unread};

  Client waiting(loop.port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(get("/")));
  loop.pump(5);
  for (const auto* o : all) EXPECT_EQ(st.slot_fd[o->slot], o->fd);
  EXPECT_EQ(seen(waiting.fd()), Seen::Nothing);
  // Nothing can progress, and nothing wakes the loop for it.
  auto n = loop.backend->poll(50);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0);
  el::_run_pass(loop.service, *loop.backend, st, n.value());

  // A connection ends: its slot takes the waiting client.
  first.client.close();
  EXPECT_TRUE(read_until(loop, waiting.fd(), "Hello, World!").ends_with("Hello, World!"));
  for (const auto* o : {&next_begun, &sse, &ws, &unread}) EXPECT_EQ(st.slot_fd[o->slot], o->fd);
  // The request that waited in its socket is still answered.
  loop.backend->try_add_read(unread.fd);
  st.read_registered[unread.slot] = 1;
  EXPECT_TRUE(read_until(loop, unread.client.fd(), "Hello, World!").ends_with("Hello, World!"));
}

// No descriptor can be made while it lives: every number below the highest
// in use is taken, and the limit stops there.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    int top = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      top = std::max(top, std::stoi(entry.path().filename().string()));
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      fillers_.push_back(fd);
      top = std::max(top, fd);
      if (fd == top) break;
    }
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(top + 1);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorsUsedUp() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<int> fillers_;
  rlimit saved_{};
  bool ok_ = false;
};

// Out of descriptors before out of slots: the connection idle the longest
// gives its descriptor up for a new client, as it would its slot.
TEST(FullSlotTable, OutOfDescriptorsTheLongestIdleGivesWay) {
  DrivenLoop<> loop(slots(8));
  auto older = loop.open();
  served(loop, older.client);
  auto newer = loop.open();
  served(loop, newer.client);
  Client fresh = Client::unconnected();
  std::string got;
  {
    DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.ok());
    ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    ASSERT_TRUE(fresh.connect_to(loop.port));
    ASSERT_TRUE(fresh.send(get("/")));
    got = read_until(loop, fresh.fd(), "Hello, World!");
  }
  EXPECT_TRUE(got.ends_with("Hello, World!")) << got;
  EXPECT_EQ(seen(older.client.fd()), Seen::Closed);
  EXPECT_EQ(seen(newer.client.fd()), Seen::Nothing);
  served(loop, newer.client);
}

// A blocking lane's worker holds one request; the other connection is idle.
TEST(FullSlotTable, ARequestWithAWorkerIsNotClosedForANewClient) {
  using channel_test::ChannelService;
  vintra_http::offload::OffloadPool pool(2);
  loop_test::DrivenLoop<ChannelService> loop(slots(2), &pool);
  loop.service.pool = &pool;
  auto& st = *loop.st;
  auto answer = [&](int64_t slot, const std::string& body) {
    pool.requests[static_cast<size_t>(slot)].reset();
    pool.put_response(slot, loop_test::text_response(200, "OK", body), false);
    pool.complete(slot);
  };
  auto with_worker = loop.open();
  ASSERT_TRUE(with_worker.client.send(get("/a")));
  auto idle = loop.open();
  ASSERT_TRUE(idle.client.send(get("/b")));
  loop.pump();
  ASSERT_TRUE(st.offload.parked[with_worker.slot] != 0);
  answer(idle.slot, "B");
  ASSERT_TRUE(read_until(loop, idle.client.fd(), "\r\n\r\nB").ends_with("\r\n\r\nB"));

  Client fresh(loop.port);
  ASSERT_TRUE(fresh.send(get("/c")));
  for (int i = 0; i < 200 && seen(idle.client.fd()) != Seen::Closed; ++i) loop.pump(1);
  EXPECT_EQ(seen(idle.client.fd()), Seen::Closed);
  EXPECT_EQ(st.slot_fd[with_worker.slot], with_worker.fd);
  // The new client's request went to the worker in the freed slot.
  const int64_t fresh_slot = idle.slot;
  ASSERT_TRUE(st.offload.parked[fresh_slot] != 0);
  answer(fresh_slot, "C");
  EXPECT_TRUE(read_until(loop, fresh.fd(), "\r\n\r\nC").ends_with("\r\n\r\nC"));
  answer(with_worker.slot, "A");
  EXPECT_TRUE(read_until(loop, with_worker.client.fd(), "\r\n\r\nA").ends_with("\r\n\r\nA"));
}

// A client seen waiting goes to another worker at the loop's accept: no
// connection was closed for it, and the next client the loop takes still
// gets the place of the one idle the longest.
TEST(FullSlotTable, NothingIsClosedForAClientAnotherWorkerTook) {
  DrivenLoop<> loop(slots(2));
  auto older = loop.open();
  served(loop, older.client);
  auto newer = loop.open();
  served(loop, newer.client);
  {
    OtherWorker other(loop.st->listen_fd);
    Client lost(loop.port);
    ASSERT_TRUE(lost.connected());
    for (int i = 0; i < 200 && !other.took(); ++i) loop.pump(1);
    ASSERT_TRUE(other.took());
    loop.pump();
  }
  for (const auto* o : {&older, &newer}) EXPECT_EQ(seen(o->client.fd()), Seen::Nothing) << o->slot;
  served(loop, older.client);
  served(loop, newer.client);
  Client fresh(loop.port);
  ASSERT_TRUE(fresh.connected());
  served(loop, fresh);
  EXPECT_EQ(seen(older.client.fd()), Seen::Closed);
  EXPECT_EQ(seen(newer.client.fd()), Seen::Nothing);
}

// The only idle connection sends its next request while the loop accepts a
// client for its place: the request is answered, and the client, already
// taken, gets the slot once that connection is idle again.
TEST(FullSlotTable, ANextRequestThatCameDuringTheAcceptKeepsItsConnection) {
  DrivenLoop<> loop(slots(1));
  auto kept = loop.open();
  served(loop, kept.client);
  bool sent = false;
  AtAccept next_request([&] {
    if (sent) return;
    sent = kept.client.send(get("/"));
    // Until the loop's side holds the bytes (or is gone).
    int unread = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::ioctl(static_cast<int>(kept.fd), FIONREAD, &unread) == 0 && unread == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      ::usleep(100);
    }
  });
  Client fresh(loop.port);
  ASSERT_TRUE(fresh.connected());
  ASSERT_TRUE(fresh.send(get("/")));
  const std::string kept_got = read_until(loop, kept.client.fd(), "Hello, World!");
  ASSERT_TRUE(sent);
  EXPECT_TRUE(kept_got.ends_with("Hello, World!")) << kept_got;
  const std::string fresh_got = read_until(loop, fresh.fd(), "Hello, World!");
  EXPECT_TRUE(fresh_got.ends_with("Hello, World!")) << fresh_got;
}

// Out of descriptors, the longest idle connection's goes before the accept
// can tell whose the client is. Another worker takes that client, and with
// it the descriptor: no second connection is closed until an accept has
// used a descriptor, and the client still waiting is served once one frees.
TEST(FullSlotTable, OutOfDescriptorsOneClosesUntilAnAcceptUsesTheDescriptor) {
  DrivenLoop<> loop(slots(8));
  auto older = loop.open();
  served(loop, older.client);
  auto newer = loop.open();
  served(loop, newer.client);
  OtherWorker other(loop.st->listen_fd);
  Client lost = Client::unconnected();
  Client waiting = Client::unconnected();
  {
    DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.ok());
    ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    for (Client* c : {&lost, &waiting}) {
      ASSERT_TRUE(c->connect_to(loop.port));
      ASSERT_TRUE(c->send(get("/")));
    }
    for (int i = 0; i < 200 && !other.took(); ++i) loop.pump(1);
    ASSERT_TRUE(other.took());
    loop.pump(5);
    EXPECT_EQ(seen(older.client.fd()), Seen::Closed);
    EXPECT_EQ(seen(newer.client.fd()), Seen::Nothing);
    EXPECT_EQ(seen(waiting.fd()), Seen::Nothing);
  }
  const std::string got = read_until(loop, waiting.fd(), "Hello, World!");
  EXPECT_TRUE(got.ends_with("Hello, World!")) << got;
  EXPECT_EQ(seen(newer.client.fd()), Seen::Nothing);
  served(loop, newer.client);
}

}  // namespace
