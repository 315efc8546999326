#include "qv_http/process/signal.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "qv_http/global_slot.hpp"

namespace {

using qv_http::global_slot::_shutdown_fd_slot;

int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

// Puts the process back as it was: default actions, no pipe.
void uninstall(int rd) {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  int64_t wr = _shutdown_fd_slot()->exchange(0);
  if (wr > 0) ::close(static_cast<int>(wr));
  if (rd >= 0) ::close(rd);
}

std::string drain(int rd) {
  int flags = ::fcntl(rd, F_GETFL);
  ::fcntl(rd, F_SETFL, flags | O_NONBLOCK);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(rd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(ShutdownSignals, EachSignalWritesOneBang) {
  int rd = qv_http::signal::install_shutdown_signals();
  ASSERT_GE(rd, 0);
  int64_t wr = _shutdown_fd_slot()->load();
  ASSERT_GT(wr, 0);
  EXPECT_TRUE(::fcntl(static_cast<int>(wr), F_GETFL) & O_NONBLOCK);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(drain(rd), "!");
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(drain(rd), "!!");
  uninstall(rd);
}

TEST(ShutdownSignals, HandlerKeepsErrno) {
  int rd = qv_http::signal::install_shutdown_signals();
  ASSERT_GE(rd, 0);
  errno = ENOENT;
  qv_http::signal::_shutdown_handler(SIGTERM);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(drain(rd), "!");
  uninstall(rd);
}

TEST(ShutdownSignals, HandlerWithoutPipeDoesNothing) {
  _shutdown_fd_slot()->store(0);
  errno = 0;
  qv_http::signal::_shutdown_handler(SIGINT);  // must not write to descriptor 0
  EXPECT_EQ(errno, 0);
}

// A stop byte into a full pipe must not block the signalled thread. Run in a
// child so a regression shows as a failed child rather than a stuck test run.
TEST(ShutdownSignals, FullPipeNeverBlocksTheHandler) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // a blocked handler ends the child with SIGALRM
    int rd = qv_http::signal::install_shutdown_signals();
    if (rd < 0) ::_exit(3);
    int wr = static_cast<int>(_shutdown_fd_slot()->load());
    char block[4096] = {};
    while (::write(wr, block, sizeof block) > 0) {
    }
    while (::write(wr, block, 1) > 0) {
    }
    ::raise(SIGTERM);
    ::raise(SIGINT);
    char c;
    if (::read(rd, &c, 1) != 1) ::_exit(4);  // the pipe still delivers
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// signal() failing for SIGINT: default actions, no global, no descriptors left.
void (*fail_sigint(int sig, void (*h)(int)))(int) {
  if (sig == SIGINT && h != SIG_DFL) return SIG_ERR;
  return ::signal(sig, h);
}

TEST(ShutdownSignals, FailedInstallCleansUp) {
  int before = open_fd_count();
  EXPECT_EQ(qv_http::signal::_install_shutdown_signals(&fail_sigint), -1);
  EXPECT_EQ(_shutdown_fd_slot()->load(), 0);
  EXPECT_EQ(open_fd_count(), before);
  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace
