/*
 * Runs a fixed set of POSIX threads through injectable create and join calls, keeping per index
 * whether each thread was started and joined. spawn marks a block running before creating its
 * thread. join_all joins every pending thread. join_within polls each block's status against one
 * shared deadline and joins only the threads that left the running state. The destructor frees the
 * arrays only when no started thread is left unjoined, since an abandoned thread may still write
 * its block.
 */
#include "qv_http/process/threads.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv_http::threads {

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_20ms() {
  timespec ts{0, 20000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Every array gets at least one element, so a count of 0 or less still allocates; the started and
// joined flags are value-initialized to 0.
ThreadSet::ThreadSet(int64_t count, CreateFn create, JoinFn join)
    : count_(count < 0 ? 0 : count),
      blocks_(new ThreadBlock[static_cast<size_t>(count_ < 1 ? 1 : count_)]()),
      threads_(new pthread_t[static_cast<size_t>(count_ < 1 ? 1 : count_)]()),
      started_(new uint8_t[static_cast<size_t>(count_ < 1 ? 1 : count_)]()),
      joined_(new uint8_t[static_cast<size_t>(count_ < 1 ? 1 : count_)]()),
      create_(create),
      join_(join) {
  for (int64_t i = 0; i < count_; ++i) blocks_[i].index = i;
}

ThreadSet::~ThreadSet() {
  for (int64_t i = 0; i < count_; ++i)
    if (pending(i)) return;  // a thread left behind may still write its block
  delete[] blocks_;
  delete[] threads_;
  delete[] started_;
  delete[] joined_;
}

void ThreadSet::spawn(int64_t i, ThreadBody body) {
  // Written before the thread exists, so this store can never overwrite the status the thread
  // itself writes when it ends early.
  blocks_[i].status.store(kStatusRunning, std::memory_order_relaxed);
  const int rc = create_(&threads_[i], nullptr, body, &blocks_[i]);
  if (rc != 0)
    throw vintra_http::utils::Error("pthread_create failed for thread " + std::to_string(i) + ": " +
                                    std::to_string(rc));
  started_[i] = 1;
}

void ThreadSet::join_one(int64_t i) {
  const int rc = join_(threads_[i], nullptr);
  if (rc != 0)
    throw vintra_http::utils::Error("pthread_join failed for thread " + std::to_string(i) + ": " +
                                    std::to_string(rc));
  joined_[i] = 1;
}

void ThreadSet::join_all() {
  for (int64_t i = 0; i < count_; ++i)
    if (pending(i)) join_one(i);
}

int64_t ThreadSet::join_within(int64_t budget_ns) {
  const int64_t deadline = monotonic_ns() + (budget_ns < 0 ? 0 : budget_ns);
  int64_t left = 0;
  for (int64_t i = 0; i < count_; ++i) {
    if (!pending(i)) continue;
    bool abandoned = false;
    while (blocks_[i].status.load(std::memory_order_acquire) == kStatusRunning) {
      if (monotonic_ns() >= deadline) {
        // Checked once more after the deadline, so a thread that finished during the last sleep is
        // joined rather than counted as left behind.
        if (blocks_[i].status.load(std::memory_order_acquire) == kStatusRunning) abandoned = true;
        break;
      }
      sleep_20ms();
    }
    if (abandoned) {
      ++left;
      continue;
    }
    join_one(i);
  }
  return left;
}

int64_t dup_fd(int64_t fd) {
  const int out = ::dup(static_cast<int>(fd));
  if (out < 0) throw vintra_http::utils::Error(std::string("dup() failed, errno: ") + std::strerror(errno));
  return out;
}

}  // namespace qv_http::threads
