#include "qv_core/shared_id.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Threads racing on one counter: each id from 1 to the total exactly once,
// and each thread sees its own ids grow.
TEST(SharedFetchAddThreads, EveryIdOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  alignas(8) int64_t counter = 0;
  uint64_t address = reinterpret_cast<uint64_t>(&counter);
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) seen[t].push_back(qv_shared_fetch_add(address, 1));
    });
  }
  for (auto& th : threads) th.join();

  std::vector<int64_t> all;
  for (const auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads} * kEach);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int64_t>(i + 1)) << i;
  EXPECT_EQ(qv_shared_fetch_add(address, 0), int64_t{kThreads} * kEach);
}

}  // namespace
