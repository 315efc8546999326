/*
 * Tests that format_access builds one JSON access record with a fixed key order (ts, level, msg,
 * method, path, status, dur_us, bytes), with every number after ts written as a quoted string and
 * with method and path escaped. It also tests that log_access writes one line per call to
 * descriptor 1, with non-decreasing timestamps.
 */
#include "vintra_http/access_log.hpp"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

TEST(AccessLog, KeysInOrderAndNumbersQuoted) {
  EXPECT_EQ(vintra_http::access_log::format_access(12345, "GET", "/", 200, 87, 512),
            "{\"ts\":12345,\"level\":\"INFO\",\"msg\":\"access\",\"method\":\"GET\",\"path\":\"/\","
            "\"status\":\"200\",\"dur_us\":\"87\",\"bytes\":\"512\"}");
}

TEST(AccessLog, EscapesPathAndMethod) {
  struct {
    std::string path, expected;
  } cases[] = {
      {"/a\"b", "\"path\":\"/a\\\"b\""},
      {"/a\\b", "\"path\":\"/a\\\\b\""},
      {std::string("/x\x01y"), "\"path\":\"/x\\u0001y\""},
      {"/caf\xc3\xa9", "\"path\":\"/caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string line = vintra_http::access_log::format_access(1, "POST", c.path, 404, 0, 0);
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
  }
  // Negative values are not clamped: ts stays a bare -5, status and duration become quoted "-1"
  // and "-2", and the tab in the method becomes \t.
  EXPECT_EQ(vintra_http::access_log::format_access(-5, "M\tX", "/", -1, -2, 0),
            "{\"ts\":-5,\"level\":\"INFO\",\"msg\":\"access\",\"method\":\"M\\tX\",\"path\":\"/\","
            "\"status\":\"-1\",\"dur_us\":\"-2\",\"bytes\":\"0\"}");
}

TEST(AccessLog, OneLineToDescriptorOneWithMonotonicTs) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Flushing stdout before descriptor 1 is swapped keeps earlier buffered output out of the pipe.
  fflush(stdout);
  int saved = ::dup(1);
  ::dup2(p[1], 1);
  ::close(p[1]);
  vintra_http::access_log::log_access("GET", "/a", 200, 5, 13);
  vintra_http::access_log::log_access("GET", "/b", 201, 6, 14);
  ::dup2(saved, 1);
  ::close(saved);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  auto nl = got.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = got.substr(0, nl), second = got.substr(nl + 1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), '\n');
  second.pop_back();
  // Each line begins with {"ts": which is 6 characters, so the timestamp runs from index 6 up to
  // the first comma.
  auto ts_of = [](const std::string& line) { return std::stoll(line.substr(6, line.find(',') - 6)); };
  EXPECT_LE(ts_of(first), ts_of(second));
  EXPECT_NE(first.find("\"path\":\"/a\",\"status\":\"200\",\"dur_us\":\"5\",\"bytes\":\"13\"}"), std::string::npos);
  EXPECT_NE(second.find("\"path\":\"/b\",\"status\":\"201\""), std::string::npos);
}

}  // namespace
