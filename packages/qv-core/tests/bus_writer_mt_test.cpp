// The bus lanes' writer: bursts larger than a lane reach a reader that keeps
// reading, whole and in id order, from any number of threads; the thread
// that reads a lane is never held by it; a lane nobody reads holds its
// publisher for the hold time, then loses frames and counts them; a lane
// read in this process is kept whatever the process is short of.
#include "qv_core/bus_writer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.hpp"
#include "no_descriptors.hpp"

// Present when the undefined-behaviour sanitizer checks dynamic types: its
// check asks whether memory is readable through a new pipe, and out of
// descriptors it reports every polymorphic access (shared_ptr's counts
// among them) as a wrong type.
extern "C" void __ubsan_handle_dynamic_type_cache_miss() __attribute__((weak));

namespace {

using namespace bus_fixture;
using qv_core::bus_writer::kLaneHoldNs;
using qv_core::bus_writer::kLaneQueueCap;

// This process plays the server's part: its publishers that must not wait
// never do.
[[maybe_unused]] const int kServing =
    ::setenv(qv_core::bus_writer::kServerPidVariable, std::to_string(::getpid()).c_str(), 1);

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

TEST(BusWriter, ALaneReadHereIsKeptWithNoDescriptorLeft) {
  // This process's loop is busy past the hold time (a long view) while the
  // process has no descriptor to spare: the lane is still its own, so what
  // waits for it is kept, and none of it is lost.
  if (&__ubsan_handle_dynamic_type_cache_miss != nullptr)
    GTEST_SKIP() << "the sanitizer's type check needs descriptors of its own";
  Page page(1);
  Lane lane;
  std::atomic<int64_t> loop_tid{0};
  std::atomic<bool> back{false};
  std::vector<std::pair<int64_t, std::string>> got;
  int64_t end_id = 0;
  std::thread loop([&] {
    loop_tid = ::gettid();
    while (!back.load()) std::this_thread::yield();
    if (end_id == 0) return;
    // Until the last publication came, or a loss was counted and nothing
    // more is coming; a deadline only ends a hung test.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      const size_t before = got.size();
      lane.drain(got);
      if (!got.empty() && got.back().first == end_id) break;
      if (got.size() == before && page.lost(0) > 0) break;
      std::this_thread::yield();
    }
  });
  while (loop_tid.load() == 0) std::this_thread::yield();
  page.name_reader(0, loop_tid.load());
  constexpr int kFrames = 1000;
  {
    NoDescriptorsLeft exhausted;
    if (!exhausted.ok()) {
      back = true;
      loop.join();
      FAIL() << "could not run the process out of descriptors";
    }
    for (int i = 0; i < kFrames; ++i)
      publish({&lane}, page.address(), std::to_string(i) + std::string(1000, 'x'), false);
    // Out of descriptors for well past the hold time.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kLaneHoldNs) * 2.5);
  }
  end_id = publish({&lane}, page.address(), "end", false);
  back = true;
  loop.join();
  EXPECT_EQ(page.lost(0), 0);
  ASSERT_EQ(got.size(), size_t{kFrames} + 1);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(got[static_cast<size_t>(i)].first, i + 1);
    ASSERT_EQ(got[static_cast<size_t>(i)].second.substr(0, std::to_string(i).size()), std::to_string(i));
  }
  EXPECT_EQ(got.back(), std::make_pair(end_id, std::string("end")));
}

TEST(BusWriter, WithoutAPageIdsAreMinusOneAndFramesStillGo) {
  Lane lane;
  EXPECT_EQ(publish({&lane}, 0, "x"), -1);
  const auto got = read_frames(lane, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(int64_t{-1}, std::string("x")));
}

}  // namespace
