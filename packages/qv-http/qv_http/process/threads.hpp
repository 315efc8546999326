#pragma once
// The thread machinery every multi-threaded topology shares: the start
// block of one worker thread, a fixed set of POSIX threads started one at a
// time and joined completely or against a deadline, and dup_fd.
//
// A join against a deadline leaves a thread stuck in application code
// behind instead of waiting for it; such a thread still writes its status
// into its block when it ends, so blocks outlive the set unless every
// started thread was joined.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "vintra_http/utils/error.hpp"

namespace vintra_http::offload {
class OffloadPool;
}

namespace qv_http::threads {

// Still running (written by the starter before the spawn), finished, failed.
inline constexpr int64_t kStatusRunning = -3;
inline constexpr int64_t kStatusOk = 0;
inline constexpr int64_t kStatusFailed = -1;

struct ThreadBlock {
  int64_t index = 0;        // position in the set, printed in the thread's messages
  int64_t listener_fd = 0;  // serving threads: the thread's own duplicate of the listener
  int64_t shutdown_fd = 0;  // serving threads: read end of the thread's shutdown pipe
  int64_t bus_fd = 0;       // serving threads: read end of its bus lane, -1 for none
  const void* opts = nullptr;  // the process's options (a cli::ServeOptions), read-only
  // Written once by the thread itself, as its last act; polled by the joiner.
  std::atomic<int64_t> status{kStatusRunning};
  // Pool threads: 1 once the thread's handler is built and it takes jobs.
  std::atomic<int64_t> built{0};
  int64_t lane = 0;           // pool and executor threads: the lane read (-1 = base)
  void* context = nullptr;    // serving threads: the threaded serving context
  vintra_http::offload::OffloadPool* pool = nullptr;  // pool and executor threads
};

using ThreadBody = void* (*)(void*);
// The pthread calls, replaceable so that their failures can be tested.
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinFn = int (*)(pthread_t, void**);

class ThreadSet {
 public:
  // `count` blocks, each zeroed with its index set and status running; no
  // thread started.
  explicit ThreadSet(int64_t count, CreateFn create = ::pthread_create, JoinFn join = ::pthread_join);
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  // Frees the blocks only when no started thread was left unjoined.
  ~ThreadSet();

  // Starts thread i on `body` with the address of block i. Throws
  // utils::Error "pthread_create failed for thread <i>: <result>"; threads
  // already started keep running.
  void spawn(int64_t i, ThreadBody body);
  // Joins every started thread in index order. Throws utils::Error
  // "pthread_join failed for thread <i>: <result>"; later threads stay unjoined.
  void join_all();
  // Joins against one deadline `budget_ns` from now; threads still running
  // at the deadline are counted and left behind. Returns that count.
  int64_t join_within(int64_t budget_ns);

  int64_t count() const { return count_; }
  ThreadBlock& block(int64_t i) { return blocks_[i]; }
  const ThreadBlock& block(int64_t i) const { return blocks_[i]; }
  bool started(int64_t i) const { return started_[i] != 0; }
  // Started and not yet joined.
  bool pending(int64_t i) const { return started_[i] != 0 && joined_[i] == 0; }

 private:
  void join_one(int64_t i);

  int64_t count_;
  ThreadBlock* blocks_;
  pthread_t* threads_;
  uint8_t* started_;
  uint8_t* joined_;
  CreateFn create_;
  JoinFn join_;
};

// dup(fd); throws utils::Error "dup() failed, errno: <description>".
int64_t dup_fd(int64_t fd);

}  // namespace qv_http::threads
