#include "vintra_http/offload/match.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using vintra_http::offload::match_path_prefix;

namespace {

struct Case {
  std::vector<std::string> prefixes;
  std::string path;
  int64_t want;
};

TEST(MatchPathPrefix, Table) {
  const Case cases[] = {
      {{"", "/api"}, "/api/users", 1},
      {{"", "/api"}, "/apix", 0},
      {{"", "/api"}, "/api", 1},
      {{"", "/api"}, "/", 0},
      {{"/api", ""}, "/api/x", 0},  // longer wins whatever the order
      {{"/a", "/b"}, "/c", -1},
      {{"/a", "/ab"}, "/ab/c", 1},
      {{"/x", "/x"}, "/x", 0},      // a tie goes to the first
      {{"/x", "/y", "/x"}, "/x/1", 0},
      {{}, "/", -1},
      {{""}, "", 0},                // the empty prefix takes the empty path
      {{""}, "x", -1},              // but not a path without the leading slash
      {{"/api"}, "/apix", -1},
      {{"/api"}, "/other", -1},
      {{"/api"}, "/ap", -1},
      {{"/API"}, "/api", -1},       // case-sensitive
      {{"/"}, "/", 0},              // a prefix ending in "/" needs the path itself
      {{"/"}, "/a", -1},
      {{"/"}, "//a", 0},            // or a second slash
      {{"/a/b", "/a"}, "/a/b/c", 0},
      {{"/a/b", "/a"}, "/a/bc", 1},
      {{std::string("/a\0b", 4)}, std::string("/a\0b/x", 6), 0},  // bytes, not C strings
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& p : c.prefixes) shown += "[" + p + "]";
    EXPECT_EQ(match_path_prefix(c.prefixes, c.path), c.want) << shown << " path " << c.path;
  }
}

}  // namespace
