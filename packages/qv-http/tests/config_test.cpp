/*
 * Tests AppConfig, whose constructor reads the QV_* environment variables and takes the default
 * port as its argument, plus two helpers that format messages. Each numeric variable must be
 * unsigned decimal digits that fit in 64 bits. Any other non-empty value keeps the default and is
 * recorded in not_numbers with its raw text, while an empty value is skipped silently. The Env
 * fixture clears every name in kVars before and after each test, so each constructor sees only
 * what that test set.
 */
#include "qv_http/config.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv_http::config::AppConfig;

// Must list every variable the tests set; a value left in the process environment would carry over
// into later tests.
constexpr const char* kVars[] = {"QV_HOST",           "QV_PORT",         "QV_WORKERS",
                                 "QV_THREADS",        "QV_BLOCKING_THREADS", "QV_ACCESS_LOG",
                                 "QV_SSE_HEARTBEAT_MS", "QV_APP_TICK_MS"};

// Every test starts from an environment without QV_* settings.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (auto v : kVars) ::unsetenv(v);
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

TEST_F(Env, DefaultsWithNothingSet) {
  AppConfig c(8000);
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_EQ(c.port, 8000);
  EXPECT_EQ(c.workers, 1);
  EXPECT_EQ(c.threads, 1);
  EXPECT_EQ(c.blocking_threads, 0);
  EXPECT_FALSE(c.workers_set);
  EXPECT_FALSE(c.threads_set);
  EXPECT_FALSE(c.blocking_threads_set);
  EXPECT_FALSE(c.access_log);
  EXPECT_EQ(c.sse_heartbeat_ms, 15000);
  EXPECT_EQ(c.app_tick_ms, 0);
  EXPECT_EQ(AppConfig(1234).port, 1234);
}

// Each value: the port used, and whether it is reported as no number or
// refused as out of range. An empty value is silent.
TEST_F(Env, IntegerRuleOnPort) {
  // How AppConfig reports a value: not at all, in not_numbers, or in port_out_of_range.
  enum Said { Silent, NotANumber, OutOfRange };
  struct Case {
    const char* value;
    int64_t port;
    Said said;
  } cases[] = {
      {"", 8000, Silent},          {" 9000", 8000, NotANumber}, {"9000 ", 8000, NotANumber},
      {"90a", 8000, NotANumber},   {"-1", 8000, NotANumber},    {"+5", 8000, NotANumber},
      {"1.5", 8000, NotANumber},   {"abc", 8000, NotANumber},   {"9000", 9000, Silent},
      {"0", 0, Silent},            {"0070", 70, Silent},        {"65535", 65535, Silent},
      {"65536", 8000, OutOfRange}, {"70000", 8000, OutOfRange},
      {"9223372036854775807", 8000, OutOfRange},
      {"9223372036854775808", 8000, NotANumber},  // one past 64 bits
      {"123456789012345678901234567890", 8000, NotANumber},
  };
  // A port that parses but is above 65535 keeps 8000 and lands in port_out_of_range, not in
  // not_numbers. A value too large for 64 bits, such as 9223372036854775808, counts as no number
  // instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QV_PORT='") + c.value + "'");
    set("QV_PORT", c.value);
    AppConfig config(8000);
    EXPECT_EQ(config.port, c.port);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const Pairs said = c.said == NotANumber ? Pairs{{"QV_PORT", c.value}} : Pairs{};
    EXPECT_EQ(config.not_numbers, said);
    EXPECT_EQ(config.port_out_of_range, c.said == OutOfRange ? c.value : "");
  }
}

// The empty QV_THREADS is skipped without a report. The other bad values are listed in the order
// the variables are read, each keeps its default, and the valid QV_APP_TICK_MS of 10 still
// applies.
TEST_F(Env, EveryNumericVariableThatIsNoNumberIsRecordedInOrder) {
  set("QV_PORT", "abc");
  set("QV_WORKERS", "x");
  set("QV_THREADS", "");
  set("QV_BLOCKING_THREADS", "two");
  set("QV_SSE_HEARTBEAT_MS", "15s");
  set("QV_APP_TICK_MS", "10");
  AppConfig c(8000);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"QV_PORT", "abc"}, {"QV_WORKERS", "x"}, {"QV_BLOCKING_THREADS", "two"}, {"QV_SSE_HEARTBEAT_MS", "15s"}};
  EXPECT_EQ(c.not_numbers, want);
  EXPECT_EQ((std::vector<int64_t>{c.port, c.workers, c.threads, c.blocking_threads, c.sse_heartbeat_ms,
                                  c.app_tick_ms}),
            (std::vector<int64_t>{8000, 1, 1, 0, 15000, 10}));
}

// The newline and DEL bytes are written as \x escapes, so a value cannot start a second line in
// the output.
TEST(NotANumberLine, NamesTheVariableAndShowsTheValueOnOneLine) {
  EXPECT_EQ(qv_http::config::not_a_number_line("QV_PORT", "abc"), "qvserve: QV_PORT='abc' is not a number; it is ignored");
  EXPECT_EQ(qv_http::config::not_a_number_line("QV_WORKERS", "4\nqvserve: forged\x7f"),
            "qvserve: QV_WORKERS='4\\x0aqvserve: forged\\x7f' is not a number; it is ignored");
}

// A _set flag is true for any non-empty value, even one that is not a number or holds only spaces;
// an empty value leaves it false. Zero workers, in any spelling such as "000", becomes 1.
TEST_F(Env, SetFlagsLookOnlyAtNonEmpty) {
  set("QV_WORKERS", "abc");
  set("QV_THREADS", "  ");
  set("QV_BLOCKING_THREADS", "");
  AppConfig c(8000);
  EXPECT_EQ(c.workers, 1);
  EXPECT_TRUE(c.workers_set);
  EXPECT_EQ(c.threads, 1);
  EXPECT_TRUE(c.threads_set);
  EXPECT_EQ(c.blocking_threads, 0);
  EXPECT_FALSE(c.blocking_threads_set);

  set("QV_WORKERS", "0");
  set("QV_THREADS", "4");
  set("QV_BLOCKING_THREADS", "3");
  AppConfig d(8000);
  // Zero workers is the default, never "no workers": a supervisor with none
  // would end at once without serving.
  EXPECT_EQ(d.workers, 1);
  EXPECT_TRUE(d.workers_set);
  set("QV_WORKERS", "000");
  EXPECT_EQ(AppConfig(8000).workers, 1);
  set("QV_WORKERS", "3");
  EXPECT_EQ(AppConfig(8000).workers, 3);
  EXPECT_EQ(d.threads, 4);
  EXPECT_EQ(d.blocking_threads, 3);
  EXPECT_TRUE(d.blocking_threads_set);
}

TEST_F(Env, HostRule) {
  struct Case {
    const char* value;
    const char* host;
  } cases[] = {
      {"", "0.0.0.0"},           {"   ", "0.0.0.0"},         {" localhost\t", "127.0.0.1"},
      {"LOCALHOST", "LOCALHOST"}, {" 10.0.0.1 ", "10.0.0.1"}, {"::1", "::1"},
  };
  for (const auto& c : cases) {
    set("QV_HOST", c.value);
    EXPECT_EQ(AppConfig(8000).host, c.host) << "QV_HOST='" << c.value << "'";
  }
}

// Only the exact strings "true" and "1" turn logging on, with no trimming and no case folding.
TEST_F(Env, AccessLogOnlyTrueOrOne) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"true", true}, {"1", true},    {"True", false}, {"yes", false},
               {"on", false},  {" 1", false},  {"0", false},    {"", false}};
  for (const auto& c : cases) {
    set("QV_ACCESS_LOG", c.value);
    EXPECT_EQ(AppConfig(8000).access_log, c.on) << "QV_ACCESS_LOG='" << c.value << "'";
  }
}

// A heartbeat of 0 is accepted as a value; an unparsable one falls back to 15000.
TEST_F(Env, HeartbeatAndTick) {
  set("QV_SSE_HEARTBEAT_MS", "0");
  set("QV_APP_TICK_MS", "250");
  AppConfig c(8000);
  EXPECT_EQ(c.sse_heartbeat_ms, 0);
  EXPECT_EQ(c.app_tick_ms, 250);
  set("QV_SSE_HEARTBEAT_MS", "fast");
  EXPECT_EQ(AppConfig(8000).sse_heartbeat_ms, 15000);
}

// A message naming both counts is returned only when workers and threads are both at least 2; (4,
// 1), (1, 8) and (0, 0) return nothing.
TEST(ThreadsConflict, OnlyWhenBothAtLeastTwo) {
  EXPECT_EQ(qv_http::config::threads_conflict(2, 2),
            std::optional<std::string>(
                "QV_THREADS and QV_WORKERS are mutually exclusive; set one of them "
                "(workers=2, threads=2)"));
  EXPECT_EQ(qv_http::config::threads_conflict(3, 16).value_or(""),
            "QV_THREADS and QV_WORKERS are mutually exclusive; set one of them "
            "(workers=3, threads=16)");
  EXPECT_FALSE(qv_http::config::threads_conflict(4, 1));
  EXPECT_FALSE(qv_http::config::threads_conflict(1, 8));
  EXPECT_FALSE(qv_http::config::threads_conflict(0, 0));
}

}  // namespace
