// The bus lanes' writer: bursts larger than a lane reach a reader that keeps
// reading, whole and in id order, from any number of threads; the thread
// that reads a lane is never held by it; a lane nobody reads holds its
// publisher for the hold time, then loses frames and counts them.
#include "qv_core/bus_writer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv_core/shared_id.hpp"

namespace {

namespace sp = qv_core::shared_page;
using qv_core::bus_writer::kLaneHoldNs;
using qv_core::bus_writer::kLaneQueueCap;
using Clock = std::chrono::steady_clock;

// The page start-up maps: counter, mark, lane count, one record per lane.
class Page {
 public:
  explicit Page(int64_t lanes) {
    mem_ = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem_, MAP_FAILED);
    EXPECT_EQ(qv_shared_page_mark(address()), 0);
    word(sp::kLaneCountAt) = lanes;
  }
  ~Page() { ::munmap(mem_, 4096); }
  uint64_t address() const { return reinterpret_cast<uint64_t>(mem_); }
  int64_t& word(size_t at) { return *reinterpret_cast<int64_t*>(static_cast<char*>(mem_) + at); }
  int64_t lost(int64_t lane) {
    return __atomic_load_n(&word(sp::kLanesAt + static_cast<size_t>(lane) * sp::kLaneBytes), __ATOMIC_ACQUIRE);
  }
  void name_reader(int64_t lane, int64_t tid) {
    __atomic_store_n(&word(sp::kLanesAt + static_cast<size_t>(lane) * sp::kLaneBytes + sp::kLaneReaderAt), tid,
                     __ATOMIC_RELEASE);
  }

 private:
  void* mem_ = nullptr;
};

// One lane as start-up makes it: a datagram pair, both ends non-blocking.
struct Lane {
  Lane() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    const int size = 262144;
    (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Lane() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  // Every frame readable now, each as (id, payload).
  void drain(std::vector<std::pair<int64_t, std::string>>& into) const {
    std::vector<uint8_t> buf(70000);
    for (;;) {
      const ssize_t n = ::recv(fds[0], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 10) return;
      int64_t id = 0;
      std::memcpy(&id, buf.data(), 8);
      const size_t channel = buf[8] | (buf[9] << 8);
      into.emplace_back(id, std::string(reinterpret_cast<char*>(buf.data()) + 10 + channel,
                                        static_cast<size_t>(n) - 10 - channel));
    }
  }
  int fds[2] = {-1, -1};
};

int64_t publish(const std::vector<const Lane*>& lanes, uint64_t page, const std::string& payload,
                bool may_wait = true) {
  std::vector<int32_t> fds, numbers;
  for (size_t i = 0; i < lanes.size(); ++i) {
    fds.push_back(lanes[i]->write_end());
    numbers.push_back(static_cast<int32_t>(i));
  }
  return qv_bus_publish(fds.data(), numbers.data(), static_cast<int32_t>(fds.size()), page, "news", 4,
                        payload.data(), static_cast<uint32_t>(payload.size()), may_wait ? 1 : 0);
}

// Reads `lane` until `want` frames came or a deadline that only ends a hung test.
std::vector<std::pair<int64_t, std::string>> read_frames(const Lane& lane, size_t want) {
  std::vector<std::pair<int64_t, std::string>> got;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (got.size() < want && Clock::now() < deadline) {
    lane.drain(got);
    std::this_thread::yield();
  }
  return got;
}

TEST(BusWriter, ConcurrentBurstsReachEveryLaneWholeAndInIdOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 600;  // 4 x 600 KB: several times what a lane holds
  Page page(2);
  Lane a, b;
  const std::string payload(1000, 'p');
  std::vector<std::pair<int64_t, std::string>> got_a, got_b;
  std::thread reader_a([&] { got_a = read_frames(a, kThreads * kEach); });
  std::thread reader_b([&] { got_b = read_frames(b, kThreads * kEach); });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) publish({&a, &b}, page.address(), payload);
    });
  for (auto& t : publishers) t.join();
  reader_a.join();
  reader_b.join();
  for (const auto* got : {&got_a, &got_b}) {
    ASSERT_EQ(got->size(), size_t{kThreads} * kEach);
    for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i].first, static_cast<int64_t>(i + 1)) << i;
  }
  EXPECT_EQ(page.lost(0), 0);
  EXPECT_EQ(page.lost(1), 0);
}

TEST(BusWriter, TheThreadThatReadsALaneIsNeverHeldByIt) {
  // An event loop's own thread publishing (a view run on the loop): its
  // lane drains only once the thread is back in its loop, however long the
  // view takes between its publications.
  Page page(1);
  Lane lane;
  page.name_reader(0, ::gettid());
  constexpr int kFrames = 2048;  // 2 MiB
  for (int i = 0; i < kFrames; ++i) {
    publish({&lane}, page.address(), std::to_string(i) + std::string(1000, 'x'));
    if (i == kFrames / 2) std::this_thread::sleep_for(std::chrono::nanoseconds(kLaneHoldNs) * 1.2);
  }
  const auto got = read_frames(lane, kFrames);
  ASSERT_EQ(got.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(got[static_cast<size_t>(i)].first, i + 1);
    ASSERT_EQ(got[static_cast<size_t>(i)].second.substr(0, std::to_string(i).size()), std::to_string(i));
  }
  EXPECT_EQ(page.lost(0), 0);
}

TEST(BusWriter, AQueueBeyondItsCapLosesTheRestAndCountsIt) {
  Page page(1);
  Lane lane;
  const std::string payload(64000, 'c');
  const auto frames = static_cast<int64_t>(kLaneQueueCap / (payload.size() + 14) + 40);
  for (int64_t i = 0; i < frames; ++i) publish({&lane}, page.address(), payload, false);
  EXPECT_GT(page.lost(0), 0) << "more than the cap beyond what the lane holds";
  const auto got = read_frames(lane, static_cast<size_t>(frames - page.lost(0)));
  EXPECT_EQ(static_cast<int64_t>(got.size()) + page.lost(0), frames);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1].first, got[i].first);
}

TEST(BusWriter, ALaneNobodyReadsHoldsItsPublisherForTheHoldTimeThenLoses) {
  Page page(2);
  Lane stopped, running;
  std::atomic<bool> done{false};
  std::vector<std::pair<int64_t, std::string>> got;
  std::thread reader([&] {
    while (!done.load()) {
      running.drain(got);
      std::this_thread::yield();
    }
  });
  const std::string payload(1000, 's');
  int64_t sent = 0;
  // Fill the stopped lane; the first publication it cannot take waits.
  auto held = Clock::duration::zero();
  while (page.lost(0) == 0) {
    const auto start = Clock::now();
    publish({&stopped, &running}, page.address(), payload);
    held = std::max(held, Clock::now() - start);
    ++sent;
    ASSERT_LT(sent, 100000);
  }
  EXPECT_GE(held, std::chrono::nanoseconds(kLaneHoldNs)) << "held back for the hold time";
  EXPECT_LT(held, std::chrono::nanoseconds(kLaneHoldNs) + std::chrono::seconds(30)) << "and not much longer";
  // From now on the lane loses each frame at once, and counts it.
  const int64_t lost = page.lost(0);
  const auto start = Clock::now();
  for (int i = 0; i < 50; ++i) publish({&stopped, &running}, page.address(), payload);
  EXPECT_LT(Clock::now() - start, std::chrono::nanoseconds(kLaneHoldNs));
  EXPECT_EQ(page.lost(0), lost + 50);
  // Once it is read again it takes frames again.
  std::vector<std::pair<int64_t, std::string>> stale;
  stopped.drain(stale);
  EXPECT_EQ(static_cast<int64_t>(stale.size()), sent - lost);
  const int64_t id = publish({&stopped, &running}, page.address(), "back");
  const auto after = read_frames(stopped, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], std::make_pair(id, std::string("back")));
  EXPECT_EQ(page.lost(0), lost + 50);
  done = true;
  reader.join();
  running.drain(got);
  EXPECT_EQ(static_cast<int64_t>(got.size()), sent + 51) << "the lane that was read lost nothing";
  EXPECT_EQ(page.lost(1), 0);
}

TEST(BusWriter, WhatAPublisherLeftQueuedIsLostOnceTheLaneTakesNothingForTheHoldTime) {
  Page page(1);
  Lane lane;
  const std::string filler = std::string(10, '\0') + std::string(1000, 'f');  // id 0, no channel
  int filled = 0;
  while (::send(lane.write_end(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) ++filled;
  for (int i = 0; i < 3; ++i) publish({&lane}, page.address(), "queued", false);
  EXPECT_EQ(page.lost(0), 0) << "queued, not lost yet";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (page.lost(0) < 3 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(page.lost(0), 3);
  publish({&lane}, page.address(), "stuck", false);
  EXPECT_EQ(page.lost(0), 4) << "a lane that took nothing for the hold time loses at once";
  std::vector<std::pair<int64_t, std::string>> got;
  lane.drain(got);
  EXPECT_EQ(got.size(), static_cast<size_t>(filled)) << "only what was there before";
  const int64_t id = publish({&lane}, page.address(), "back", false);
  EXPECT_EQ(read_frames(lane, 1), (std::vector<std::pair<int64_t, std::string>>{{id, "back"}}));
}

TEST(BusWriter, WithoutAPageIdsAreMinusOneAndFramesStillGo) {
  Lane lane;
  EXPECT_EQ(publish({&lane}, 0, "x"), -1);
  const auto got = read_frames(lane, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(int64_t{-1}, std::string("x")));
}

}  // namespace
