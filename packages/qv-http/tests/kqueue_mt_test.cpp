/*
 * Exercises the kqueue layer under signals and threads. One test keeps sending SIGUSR1 to a thread
 * blocked in a long wait and expects the wait to succeed with zero records. The other runs four
 * threads, each with its own backend and socket pair. Every round, each thread registers read
 * interest and a zero-delay timer, writes one byte, and polls until both records arrive, while a
 * short-lived extra queue is created and closed. Any problem bumps one shared atomic counter,
 * checked after all threads join.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vintra_http/c/kqueue.hpp"
#include "vintra_http/c/kqueue_backend.hpp"

namespace {

using namespace vintra_http::c::kqueue;
using vintra_http::c::kqueue_backend::KqueueBackend;

// The handler does nothing; installing it lets SIGUSR1 interrupt the wait instead of ending the
// process. `sa` is value-initialised, so `sa_flags` carries no SA_RESTART.
void on_signal(int) {}

TEST(KqueueSignal, InterruptedWaitGivesZeroEvents) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  auto b = KqueueBackend::create();
  ASSERT_TRUE(b.ok());
  std::atomic<bool> done{false};
  // Captured on the test thread before the sender starts, so `pthread_kill` targets the thread
  // that will block in `poll`.
  pthread_t waiter = ::pthread_self();
  // Keeps signalling until the wait has returned, so one lands inside it.
  std::thread sender([&] {
    while (!done.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      ::usleep(2000);
    }
  });
  // 600000 ms is ten minutes, so a return before then comes from the signal. The expected result
  // is ok with zero records, not an error.
  auto n = b->poll(600000);
  // Set before `join` so the sender's loop ends. A signal that lands after `poll` returned only
  // runs the empty handler.
  done = true;
  sender.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  ::sigaction(SIGUSR1, &old, nullptr);
}

// Each thread runs its own queue through the raw descriptor, as the loop
// does, while queues are created and closed around it.
TEST(KqueueThreads, EachThreadOwnQueue) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      auto b = KqueueBackend::create();
      if (!b.ok()) {
        ++failures;
        return;
      }
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        ++failures;
        return;
      }
      // Each thread gets a distinct timer ident, so a timer record with any other ident is counted
      // as a failure.
      const uint64_t timer = 0x500000 + static_cast<uint64_t>(t);
      for (int round = 0; round < kRounds; ++round) {
        // A short-lived queue in between, to churn the descriptor table.
        auto extra = kqueue_create();
        if (!extra.ok()) ++failures;
        else kqueue_close(*extra);

        if (!kevent_register_one(b->kq(), sv[0], EVFILT_READ, EV_ADD).ok()) ++failures;
        b->try_add_timer(timer, 0);
        char c = static_cast<char>('a' + t);
        if (::write(sv[1], &c, 1) != 1) ++failures;
        bool got_read = false, got_timer = false;
        // Allows up to 100 waits of 1 s each, since the read and timer records may arrive in
        // separate waits.
        for (int tries = 0; tries < 100 && !(got_read && got_timer); ++tries) {
          auto n = b->poll(1000);
          if (!n.ok()) {
            ++failures;
            break;
          }
          for (int64_t i = 0; i < *n; ++i) {
            const KEvent& e = b->events()[i];
            if (e.filter == EVFILT_READ && e.ident == static_cast<uint64_t>(sv[0])) got_read = true;
            else if (e.filter == EVFILT_TIMER && e.ident == timer) got_timer = true;
            else ++failures;  // someone else's record
          }
        }
        if (!got_read || !got_timer) ++failures;
        char r = 0;
        if (::read(sv[0], &r, 1) != 1 || r != c) ++failures;
        // Removes read interest so the next round's `EV_ADD` registers the socket afresh.
        b->try_delete_read(sv[0]);
      }
      ::close(sv[0]);
      ::close(sv[1]);
    });
  }
  for (auto& th : threads) th.join();
  // Failures from all four threads accumulate here; only zero passes.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
