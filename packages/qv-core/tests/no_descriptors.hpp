#pragma once
// The process out of descriptors, for as long as the object lives: the soft
// descriptor limit is lowered to the lowest free number, so every call that
// would make a descriptor fails with EMFILE. Descriptors already open stay.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return;
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    // The state the tests need: not even a pipe.
    int fds[2];
    if (::pipe(fds) == 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      ok_ = false;
    } else {
      ok_ = ok_ && errno == EMFILE;
    }
  }
  ~NoDescriptorsLeft() { (void)::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};
