#include "qv_wsgi/serving/keep_while_running.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "vintra_http/offload/pool.hpp"

namespace {

using qv_http::threads::ThreadBlock;
using qv_http::threads::ThreadSet;
using qv_wsgi::serving::any_pending;
using qv_wsgi::serving::KeepWhileRunning;
using vintra_http::offload::OffloadPool;

std::atomic<int64_t> g_seen_slots{-1};

// A worker that uses its pool only after the set-up has gone on (here:
// failed): it waits for a byte on the pipe in `shutdown_fd` first.
void* late_user(void* raw) {
  auto& block = *static_cast<ThreadBlock*>(raw);
  char c = 0;
  (void)::read(static_cast<int>(block.shutdown_fd), &c, 1);
  g_seen_slots.store(block.pool->n_slots);
  return nullptr;
}

// The shape of a serving thread's set-up: workers start, then a later
// step throws before the loop runs.
void failing_setup(std::unique_ptr<OffloadPool>& pool, std::unique_ptr<int>& handler, ThreadSet& workers,
                   int wake_fd) {
  KeepWhileRunning keep([&] { return any_pending(&workers); }, pool, handler);
  workers.block(0).pool = pool.get();
  workers.block(0).shutdown_fd = wake_fd;
  workers.spawn(0, &late_user);
  throw std::runtime_error("the stream channel could not be made");
}

TEST(KeepWhileRunning, AFailedSetUpLeavesRunningWorkersTheirPoolAndHandler) {
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  auto pool = std::make_unique<OffloadPool>(16);
  auto handler = std::make_unique<int>(7);
  OffloadPool* kept_pool = pool.get();
  int* kept_handler = handler.get();
  ThreadSet workers(1);
  g_seen_slots.store(-1);
  EXPECT_THROW(failing_setup(pool, handler, workers, wake[0]), std::runtime_error);
  // Ownership was given up rather than the objects destroyed.
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(handler, nullptr);
  // The worker now uses the pool (a use after free under the sanitizers
  // if it had been destroyed).
  ASSERT_EQ(::write(wake[1], "!", 1), 1);
  workers.join_all();
  EXPECT_EQ(g_seen_slots.load(), 16);
  EXPECT_EQ(*kept_handler, 7);
  delete kept_pool;
  delete kept_handler;
  ::close(wake[0]);
  ::close(wake[1]);
}

TEST(KeepWhileRunning, OnceEveryWorkerIsJoinedNothingIsHeldBack) {
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  auto pool = std::make_unique<OffloadPool>(4);
  auto handler = std::make_unique<int>(1);
  ThreadSet workers(2);
  {
    KeepWhileRunning keep([&] { return any_pending(&workers); }, pool, handler);
    workers.block(0).pool = pool.get();
    workers.block(0).shutdown_fd = wake[0];
    workers.spawn(0, &late_user);
    ASSERT_EQ(::write(wake[1], "!", 1), 1);
    workers.join_all();
  }
  // Still owned, and freed by their owners as usual.
  EXPECT_NE(pool, nullptr);
  EXPECT_NE(handler, nullptr);
  EXPECT_FALSE(any_pending(&workers));
  EXPECT_FALSE(any_pending(nullptr));
  ::close(wake[0]);
  ::close(wake[1]);
}

}  // namespace
