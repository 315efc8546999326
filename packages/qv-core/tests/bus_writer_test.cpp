// What a publishing process leaves behind when it goes: a process that runs
// none of the server's loops (one a view forked) waits for its frames even
// where it may not (an asyncio task), so leaving with os._exit loses none;
// the server's own process, whose tasks never wait, counts at its exit
// what it still had queued, also when it leaves with _exit as a worker
// does. Forks, so not among the threaded tests.
#include "qv_core/bus_writer.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus_fixture.hpp"

namespace {

using namespace bus_fixture;

std::string payload(int i) { return std::to_string(i) + " " + std::string(1000, 'k'); }

void name_server(pid_t pid) {
  ASSERT_EQ(::setenv(qv_core::bus_writer::kServerPidVariable, std::to_string(pid).c_str(), 1), 0);
}

// Reads `lane` while child `pid` runs, then what it left there; its exit status.
int read_while_running(pid_t pid, const Lane& lane, std::vector<std::pair<int64_t, std::string>>& got) {
  int status = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    lane.drain(got);
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    std::this_thread::yield();
  }
  lane.drain(got);
  return status;
}

TEST(BusWriterLeaving, AProcessOutsideTheServerLosesNothingLeavingAtOnce) {
  // The server's process names itself; a child forked from it publishes a
  // burst (several times what the lane holds) without being allowed to
  // wait, and leaves with _exit.
  constexpr int kFrames = 3000;
  Page page(1);
  Lane lane;
  name_server(::getpid());
  ::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < kFrames; ++i) publish({&lane}, page.address(), payload(i), false);
    ::_exit(0);
  }
  std::vector<std::pair<int64_t, std::string>> got;
  const int status = read_while_running(pid, lane, got);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(page.lost(0), 0);
  ASSERT_EQ(got.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(got[static_cast<size_t>(i)], std::make_pair(int64_t{i} + 1, payload(i))) << i;
}

TEST(BusWriterLeaving, TheServersProcessCountsWhatItLeavesQueuedAtExit) {
  // A process of the server (its pid named) queues a burst nobody reads,
  // then exits normally: what never went is counted on the lane's record.
  constexpr int kFrames = 1000;
  Page page(1);
  Lane lane;
  ::fflush(nullptr);  // the child's exit flushes what it inherited
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setenv(qv_core::bus_writer::kServerPidVariable, std::to_string(::getpid()).c_str(), 1) != 0) ::_exit(2);
    for (int i = 0; i < kFrames; ++i) publish({&lane}, page.address(), payload(i), false);
    std::exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::pair<int64_t, std::string>> got;
  lane.drain(got);
  EXPECT_GT(page.lost(0), 0);
  EXPECT_EQ(static_cast<int64_t>(got.size()) + page.lost(0), kFrames);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], std::make_pair(static_cast<int64_t>(i) + 1, payload(static_cast<int>(i)))) << i;
}

TEST(BusWriterLeaving, AWorkerLeavingWithoutExitHandlersCountsWhatItLeavesQueued) {
  // As a worker of the server: the application's publishers use the
  // libqvcore that Python loaded, the frames queue there (a lane nobody
  // reads), and the process leaves with _exit after start-up's last call.
  constexpr int kFrames = 1000;
  Page page(1);
  Lane lane;
  const std::string lib_path = QV_TEST_BINARY_DIR "/libqvcore.so";
  ::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setenv(qv_core::bus_writer::kServerPidVariable, std::to_string(::getpid()).c_str(), 1) != 0 ||
        ::setenv("QV_CORE_LIB", lib_path.c_str(), 1) != 0)
      ::_exit(2);
    void* lib = ::dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto* send = lib == nullptr ? nullptr : reinterpret_cast<decltype(&qv_bus_publish)>(::dlsym(lib, "qv_bus_publish"));
    if (send == nullptr) ::_exit(3);
    const int32_t fd = lane.write_end();
    const int32_t number = 0;
    for (int i = 0; i < kFrames; ++i) {
      const std::string p = payload(i);
      send(&fd, &number, 1, page.address(), "news", 4, p.data(), static_cast<uint32_t>(p.size()), 0);
    }
    qv_core::bus_writer::leave_published_bus();
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::pair<int64_t, std::string>> got;
  lane.drain(got);
  EXPECT_GT(page.lost(0), 0);
  EXPECT_EQ(static_cast<int64_t>(got.size()) + page.lost(0), kFrames);
}

}  // namespace
