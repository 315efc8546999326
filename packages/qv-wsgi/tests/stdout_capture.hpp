#pragma once
// Collects what the code under test writes to descriptor 1 (message lines
// go there in one write each) through a pipe, restoring it afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace qv_test {

class StdoutCapture {
 public:
  StdoutCapture() {
    if (::pipe(pipe_) != 0) return;
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(1);
    ::dup2(pipe_[1], 1);
  }
  ~StdoutCapture() { (void)finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores descriptor 1 and returns everything written meanwhile (the
  // pipe holds 64 KiB; enough for message lines).
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
      ::close(pipe_[1]);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      ::close(pipe_[0]);
    }
    return text_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

}  // namespace qv_test
