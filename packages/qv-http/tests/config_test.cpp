#include "qv_http/config.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using qv_http::config::AppConfig;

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

TEST_F(Env, IntegerRuleOnPort) {
  struct Case {
    const char* value;
    int64_t port;
  } cases[] = {
      {"", 8000},     {" 9000", 8000}, {"9000 ", 8000}, {"90a", 8000},
      {"-1", 8000},   {"+5", 8000},    {"1.5", 8000},   {"9000", 9000},
      {"0", 0},       {"0070", 70},    {"99999", 99999},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 8000},  // one past 64 bits
      {"123456789012345678901234567890", 8000},
  };
  for (const auto& c : cases) {
    set("QV_PORT", c.value);
    EXPECT_EQ(AppConfig(8000).port, c.port) << "QV_PORT='" << c.value << "'";
  }
}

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

TEST_F(Env, HeartbeatAndTick) {
  set("QV_SSE_HEARTBEAT_MS", "0");
  set("QV_APP_TICK_MS", "250");
  AppConfig c(8000);
  EXPECT_EQ(c.sse_heartbeat_ms, 0);
  EXPECT_EQ(c.app_tick_ms, 250);
  set("QV_SSE_HEARTBEAT_MS", "fast");
  EXPECT_EQ(AppConfig(8000).sse_heartbeat_ms, 15000);
}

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
