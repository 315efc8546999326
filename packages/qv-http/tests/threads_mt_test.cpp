// ThreadSet: spawning, the full join and the deadline join, with real
// threads and with failing pthread calls.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <string>

#include "qv_http/process/threads.hpp"

namespace {

using qv_http::threads::dup_fd;
using qv_http::threads::kStatusOk;
using qv_http::threads::kStatusRunning;
using qv_http::threads::ThreadBlock;
using qv_http::threads::ThreadSet;

// Release flag polled by stuck_body. Each test that spawns stuck_body clears it first and sets it
// before join_all, because join_all would otherwise wait on that thread forever.
std::atomic<bool> g_release{false};

// Finishes at once, as a worker entry does: status last.
void* quick_body(void* arg) {
  static_cast<ThreadBlock*>(arg)->status.store(kStatusOk, std::memory_order_release);
  return nullptr;
}

// Waits until the test releases it: a thread stuck inside an application.
void* stuck_body(void* arg) {
  while (!g_release.load()) {
    // Polls once per millisecond until released.
    timespec ts{0, 1000000};
    ::nanosleep(&ts, nullptr);
  }
  static_cast<ThreadBlock*>(arg)->status.store(kStatusOk, std::memory_order_release);
  return nullptr;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Runs f and returns the message of a thrown utils::Error, or an empty string if f returns
// normally; any other exception passes through.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const vintra_http::utils::Error& e) {
    return e.message();
  }
  return "";
}

TEST(ThreadSet, BlocksStartNumberedAndRunning) {
  // A new set numbers its blocks 0 to n-1 and marks each one running, with no pool and not
  // started.
  ThreadSet set(3);
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(set.block(i).index, i);
    EXPECT_EQ(set.block(i).status.load(), kStatusRunning);
    EXPECT_EQ(set.block(i).pool, nullptr);
    EXPECT_FALSE(set.started(i));
  }
}

TEST(ThreadSet, EmptySetJoinsAtOnce) {
  ThreadSet set(0);
  set.join_all();
  auto t0 = std::chrono::steady_clock::now();
  // join_within takes a budget in nanoseconds, so 1000000000 is one second. With no threads it
  // returns 0 without using the budget.
  EXPECT_EQ(set.join_within(1000000000), 0);
  EXPECT_LT(elapsed_ms(t0), 500);
}

TEST(ThreadSet, FinishedThreadsAreJoined) {
  ThreadSet set(4);
  for (int64_t i = 0; i < 4; ++i) set.spawn(i, quick_body);
  EXPECT_EQ(set.join_within(10'000'000'000), 0);
  for (int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(set.block(i).status.load(), kStatusOk);
    EXPECT_FALSE(set.pending(i));
  }
}

TEST(ThreadSet, ZeroBudgetCountsRunningThreadsWithoutSleeping) {
  g_release = false;
  ThreadSet set(2);
  set.spawn(0, quick_body);
  set.spawn(1, stuck_body);
  while (set.block(0).status.load() == kStatusRunning) std::this_thread::yield();
  // join_within returns how many threads are still pending when the budget ends. With a budget of
  // 0 it joins the finished thread 0 and leaves thread 1.
  EXPECT_EQ(set.join_within(0), 1);
  EXPECT_FALSE(set.pending(0));
  EXPECT_TRUE(set.pending(1));
  // No 20 ms poll: some of a few calls must come in well under one (a
  // loaded machine may stretch any single call).
  int64_t fastest = INT64_MAX;
  for (int k = 0; k < 3; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(set.join_within(0), 1);
    fastest = std::min(fastest, elapsed_ms(t0));
  }
  EXPECT_LT(fastest, 20);
  g_release = true;
  set.join_all();
  EXPECT_FALSE(set.pending(1));
}

TEST(ThreadSet, StuckThreadIsLeftBehindAfterTheBudget) {
  g_release = false;
  ThreadSet set(3);
  set.spawn(0, quick_body);
  set.spawn(1, stuck_body);
  set.spawn(2, quick_body);
  // Thread 2 must have finished before the budget starts, however busy the
  // machine is; the deadline only ends a hung run.
  const auto hung = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The 60 s bound only ends a hung run; normally thread 2 finishes at once.
  while (set.block(2).status.load() == kStatusRunning && std::chrono::steady_clock::now() < hung)
    std::this_thread::yield();
  ASSERT_EQ(set.block(2).status.load(), kStatusOk);
  auto t0 = std::chrono::steady_clock::now();
  // 200000000 ns is 200 ms. The call waits out the budget, at least 190 ms by this check, and
  // returns 1 for the stuck thread.
  EXPECT_EQ(set.join_within(200'000'000), 1);
  const int64_t took = elapsed_ms(t0);
  EXPECT_GE(took, 190);
  // Not waiting for the stuck thread: it never ends on its own.
  EXPECT_LT(took, 10000);
  EXPECT_EQ(set.block(1).status.load(), kStatusRunning);
  // Thread 2 finished long before its turn: joined, not counted.
  EXPECT_FALSE(set.pending(2));
  g_release = true;
  set.join_all();
  EXPECT_EQ(set.block(1).status.load(), kStatusOk);
}

// ---- failing pthread calls ----

std::atomic<int> g_create_calls{0};
int fail_third_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  // The post-increment makes the third call, which sees 2, fail with EAGAIN without creating a
  // thread; all other calls go to the real pthread_create.
  if (g_create_calls++ == 2) return EAGAIN;
  return ::pthread_create(t, a, f, arg);
}

TEST(ThreadSet, FailedSpawnNamesTheThreadAndKeepsTheOthers) {
  g_release = false;
  g_create_calls = 0;
  // The second argument replaces pthread_create for this set.
  ThreadSet set(4, fail_third_create);
  set.spawn(0, stuck_body);
  set.spawn(1, stuck_body);
  EXPECT_EQ(error_text([&] { set.spawn(2, stuck_body); }),
            "pthread_create failed for thread 2: " + std::to_string(EAGAIN));
  EXPECT_TRUE(set.pending(0));
  EXPECT_TRUE(set.pending(1));
  EXPECT_FALSE(set.started(2));
  EXPECT_FALSE(set.started(3));
  EXPECT_EQ(set.block(2).status.load(), kStatusRunning);
  g_release = true;
  // Threads 0 and 1 are released and joined. Slots 2 and 3 were never started and are skipped, so
  // the call returns 0.
  EXPECT_EQ(set.join_within(10'000'000'000), 0);  // the places never started are skipped
}

std::atomic<bool> g_fail_join{true};
pthread_t g_fail_handle{};
int fail_join_of(pthread_t t, void** out) {
  // Fails only for the handle that thread 1 recorded, and only while g_fail_join is set, so the
  // cleanup join_all can still join it.
  if (g_fail_join && pthread_equal(t, g_fail_handle)) return EDEADLK;
  return ::pthread_join(t, out);
}

void* remember_self_body(void* arg) {
  auto* b = static_cast<ThreadBlock*>(arg);
  // Only thread 1 records its handle, and it does so before the release store of its status. Once
  // the test sees that status leave running, the handle is already set.
  if (b->index == 1) g_fail_handle = pthread_self();
  b->status.store(kStatusOk, std::memory_order_release);
  return nullptr;
}

TEST(ThreadSet, FailedJoinNamesTheThreadAndStopsThere) {
  // Both join paths are checked. Each stops at the first failing join, leaving thread 0 joined and
  // threads 1 and 2 pending.
  for (bool deadline : {false, true}) {
    g_fail_join = true;
    ThreadSet set(3, ::pthread_create, fail_join_of);
    for (int64_t i = 0; i < 3; ++i) set.spawn(i, remember_self_body);
    while (set.block(1).status.load() == kStatusRunning) std::this_thread::yield();
    const std::string text =
        error_text([&] { deadline ? (void)set.join_within(10'000'000'000) : set.join_all(); });
    EXPECT_EQ(text, "pthread_join failed for thread 1: " + std::to_string(EDEADLK));
    EXPECT_FALSE(set.pending(0));
    EXPECT_TRUE(set.pending(1));
    EXPECT_TRUE(set.pending(2));
    g_fail_join = false;
    set.join_all();
  }
}

TEST(DupFd, DuplicatesAndReportsFailure) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // dup_fd returns the new descriptor as an int64_t, and a byte written through it reaches the
  // original pipe's read end.
  const int64_t d = dup_fd(p[1]);
  EXPECT_GE(d, 0);
  EXPECT_NE(d, p[1]);
  ASSERT_EQ(::write(static_cast<int>(d), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  ::close(static_cast<int>(d));
  ::close(p[0]);
  ::close(p[1]);
  // A bad descriptor makes dup_fd throw a utils::Error carrying the host description of EBADF.
  EXPECT_EQ(error_text([] { (void)dup_fd(-1); }), "dup() failed, errno: Bad file descriptor");
}

}  // namespace
