#include "qv_http/etag.hpp"

#include <gtest/gtest.h>
#include <string>

namespace etag = qv_http::etag;

namespace {

TEST(Etag, WeakTagFromSizeAndNanoseconds) {
  EXPECT_EQ(etag::weak_etag(0, 0), "W/\"0-0\"");
  EXPECT_EQ(etag::weak_etag(1000, etag::mtime_nanoseconds(1700000000, 123456789)),
            "W/\"1000-1700000000123456789\"");
  // Nanoseconds below 1e8 are not padded into the seconds: it is one sum.
  EXPECT_EQ(etag::mtime_nanoseconds(2, 5), 2000000005);
}

TEST(Etag, IfNoneMatchTable) {
  const std::string tag = "W/\"10-20\"";
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {"*", true},
      {"", false},
      {" *", false},  // only a lone asterisk is the wildcard
      {"W/\"10-20\"", true},
      {"\"10-20\"", false},  // without W/ it is another tag
      {"W/\"1-2\", W/\"10-20\"", true},
      {"W/\"1-2\",\t W/\"10-20\" \t", true},
      {"W/\"1-2\",W/\"10-21\"", false},
      {",,", false},
      {"w/\"10-20\"", false},  // byte-exact
      {"W/\"10-20\"x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(etag::if_none_match(c.value, tag), c.want) << "[" << c.value << "]";
}

}  // namespace
