// The budget of unsent response bytes: past it, writes that stopped moving
// are closed within seconds (not after the idle time), the largest first;
// a client that keeps reading gets its whole body; under it nothing is
// closed early. Real time: the loop judges stalls once a second.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driven_loop.hpp"

namespace {

using loop_test::DrivenLoop;
using loop_test::get;
using loop_test::quiet_config;
using vintra_http::server_config::ServerConfig;
namespace el = vintra_http::event_loop;
using Clock = std::chrono::steady_clock;

constexpr size_t kBody = 4000000;

struct Case {
  const char* name;
  int64_t budget;
  int64_t idle_timeout;
  int64_t header_timeout;
  bool shed;  // the stalled writes are closed
};

class UnsentBudget : public ::testing::TestWithParam<Case> {};

TEST_P(UnsentBudget, StalledWritesGoPastTheBudgetAndAReaderGetsItsBody) {
  const Case& c = GetParam();
  ServerConfig cfg = quiet_config();
  cfg.max_unsent_bytes = c.budget;
  cfg.idle_timeout = c.idle_timeout;
  cfg.header_timeout = c.header_timeout;
  DrivenLoop<> loop(cfg);
  auto& st = *loop.st;

  // Clients with small receive buffers that never read, and one that reads
  // slowly but steadily, all asking for the same large body.
  std::vector<DrivenLoop<>::Opened> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(loop.open(4096));
  auto reader = loop.open(4096);
  for (auto& o : stalled) ASSERT_TRUE(o.client.send(get("/big?n=4000000")));
  ASSERT_TRUE(reader.client.send(get("/big?n=4000000")));

  auto open_count = [&] {
    int n = 0;
    for (auto& o : stalled) n += st.slot_fd[o.slot] == o.fd ? 1 : 0;
    return n;
  };
  // No sweep until the four are seen writing: one pass builds all five
  // bodies, and on a busy machine that pass alone can outlast the stall
  // time while this thread reads nothing.
  constexpr int64_t kNoSweep = INT64_MAX / 2;
  st.last_sweep_ns = kNoSweep;
  std::string got;
  bool all_writing_seen = false;
  Clock::time_point writing_at{};
  double shed_after_s = -1;
  int64_t reported_at_shed = -1;
  // The deadline only ends a hung test.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    loop.pump(1, 0);
    char buf[8192];
    const ssize_t n = ::recv(reader.client.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    ::usleep(4000);
    bool writing = true;
    for (auto& o : stalled) writing = writing && st.provision_pool[o.slot].state == el::WRITING;
    if (!all_writing_seen && writing && open_count() == 4) {
      all_writing_seen = true;
      writing_at = Clock::now();
      st.last_sweep_ns = 0;  // sweeps from the next pass on, once a second
    }
    if (!all_writing_seen) continue;
    if (shed_after_s < 0 && open_count() == 0) {
      shed_after_s = std::chrono::duration<double>(Clock::now() - writing_at).count();
      reported_at_shed = st.unsent_reported;
    }
    const size_t head_end = got.find("\r\n\r\n");
    const bool body_in = head_end != std::string::npos && got.size() >= head_end + 4 + kBody;
    // Under the budget the stalled writes are watched for several sweeps.
    if (body_in && (c.shed ? shed_after_s >= 0 : Clock::now() - writing_at > std::chrono::seconds(4))) break;
  }
  EXPECT_TRUE(all_writing_seen);

  // The reader's connection is kept and its body arrives whole.
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(got.substr(0, head_end).find("content-length: 4000000"), std::string::npos);
  ASSERT_EQ(got.size(), head_end + 4 + kBody);
  EXPECT_TRUE(got.substr(head_end + 4) == loop_test::pattern(kBody));
  EXPECT_EQ(st.slot_fd[reader.slot], reader.fd);

  if (c.shed) {
    EXPECT_EQ(open_count(), 0);
    EXPECT_GE(shed_after_s, 0);
    EXPECT_LT(shed_after_s, 15);
    // Their bodies are given back, and the process's count knows it at
    // once: at most the reader's response is left in it...
    EXPECT_LE(reported_at_shed, static_cast<int64_t>(head_end + 4 + kBody));
    // ...and nothing once a sweep has run since that went out.
    const int64_t body_out_ns = el::monotonic_ns();
    for (int i = 0; i < 20000 && st.last_sweep_ns <= body_out_ns; ++i) loop.pump(1, 1);
    ASSERT_GT(st.last_sweep_ns, body_out_ns);
    EXPECT_EQ(st.unsent_reported, 0);
  } else {
    // Under the budget, a write stalled for seconds keeps its connection.
    EXPECT_EQ(open_count(), 4);
    for (auto& o : stalled) EXPECT_EQ(st.provision_pool[o.slot].state, el::WRITING);
    EXPECT_GT(st.unsent_reported, static_cast<int64_t>(2 * kBody));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsentBudget,
    ::testing::Values(Case{"PastTheBudget", 1 << 20, 60, 10, true},
                      Case{"PastTheBudgetWithoutTimeouts", 1 << 20, 0, 0, true},
                      Case{"UnderTheBudget", 64 << 20, 60, 10, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
