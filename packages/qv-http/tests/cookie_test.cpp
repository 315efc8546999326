/*
 * Tests parsing of Cookie request header values into a jar, and writing of set-cookie lines from a
 * response jar. Parsing splits on ';' and then at the first '='. It trims white space around the
 * name and after the value but keeps it before the value, drops pieces without '=' or without a
 * name, ignores quotes, and lets a later duplicate win, across lines too. Writing puts keyed
 * cookies before raw ones and writes the attributes in a fixed order.
 */
#include "vintra_http/cookie.hpp"

#include <gtest/gtest.h>

#include <map>
#include <functional>
#include <string>
#include <vector>

using vintra_http::cookie::Cookie;
using vintra_http::cookie::RequestCookieJar;
using vintra_http::cookie::ResponseCookieJar;
using vintra_http::io::bytes::ByteWriter;

namespace {

// Copying into a std::map makes the comparison independent of the jar's iteration order.
std::map<std::string, std::string> pairs(const RequestCookieJar& jar) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : jar) out[k] = v;
  return out;
}

TEST(RequestCookies, HeaderValues) {
  struct Case {
    std::vector<std::string> lines;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {{"a=1; b; =2; c = 3 ;d=x=y"}, {{"a", "1"}, {"c", " 3"}, {"d", "x=y"}}},
      {{"a=1", "a=2"}, {{"a", "2"}}},
      {{"a=1; a=3"}, {{"a", "3"}}},
      {{"a= b"}, {{"a", " b"}}},
      {{"sid="}, {{"sid", ""}}},
      {{"", ";;; ;", " = ", "\t=v"}, {}},
      {{"\tk\t=\tv\t;x=1"}, {{"k", "\tv"}, {"x", "1"}}},
      {{"q=\"quoted; part\""}, {{"q", "\"quoted"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    // For example, "c = 3 " yields the name c with the value " 3", and "d=x=y" splits only at the
    // first '=', giving the value "x=y".
    RequestCookieJar jar = RequestCookieJar::from_header_values(c.lines);
    EXPECT_EQ(pairs(jar), c.want);
    EXPECT_EQ(jar.size(), c.want.size());
  }
  // get returns an optional that is empty for an unknown name.
  RequestCookieJar jar = RequestCookieJar::from_header_values({"a=1"});
  EXPECT_EQ(jar.get("a"), "1");
  EXPECT_FALSE(jar.get("b").has_value());
}

// Returns exactly the bytes write_to appends, one "set-cookie: ...\r\n" line per cookie.
std::string written(const ResponseCookieJar& jar) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  jar.write_to(w);
  return std::string(out.begin(), out.end());
}

TEST(ResponseCookies, WriteTo) {
  Cookie full;
  full.name = "n";
  full.value = "v";
  full.max_age = 60;
  full.domain = "d";
  full.path = "/";
  full.secure = true;
  full.http_only = true;
  full.same_site = 1;
  full.partitioned = true;

  struct Case {
    const char* name;
    std::function<void(ResponseCookieJar&)> fill;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", [](ResponseCookieJar&) {}, ""},
      {"raw values", [](ResponseCookieJar& j) { j.add_raw("a=1"); j.add_raw("b=2; Path=/"); },
       "set-cookie: a=1\r\nset-cookie: b=2; Path=/\r\n"},
      {"every attribute", [&](ResponseCookieJar& j) { j.set(full); },
       "set-cookie: n=v; Max-Age=60; Domain=d; Path=/; Secure; HttpOnly; SameSite=lax; Partitioned\r\n"},
      {"bare keyed", [](ResponseCookieJar& j) { j.set(Cookie{"k", "", false, false, false, {}, {}, {}, {}}); },
       "set-cookie: k=\r\n"},
      {"same-site codes and negative max-age",
       [](ResponseCookieJar& j) {
         // SameSite codes 0, 1 and 2 map to none, lax and strict; any other code, such as 9, is
         // written as strict.
         for (uint8_t code : {0, 1, 2, 9}) {
           Cookie c{"s" + std::to_string(code), "x", false, false, false, code, {}, {}, {}};
           j.set(c);
         }
         // A negative Max-Age is written as given.
         Cookie gone{"gone", "", false, false, false, {}, {}, {}, -1};
         j.set(gone);
       },
       "set-cookie: s0=x; SameSite=none\r\nset-cookie: s1=x; SameSite=lax\r\n"
       "set-cookie: s2=x; SameSite=strict\r\nset-cookie: s9=x; SameSite=strict\r\n"
       "set-cookie: gone=; Max-Age=-1\r\n"},
      {"keyed before raw, whatever the order of adding",
       [](ResponseCookieJar& j) {
         j.add_raw("r=1");
         j.set(Cookie{"k", "1", false, false, false, {}, {}, {}, {}});
       },
       "set-cookie: k=1\r\nset-cookie: r=1\r\n"},
      {"same key replaces in place, other path is another entry",
       [](ResponseCookieJar& j) {
         // A cookie is keyed by name and path. The later a with path "/" replaces the first one in
         // its original position, ahead of b, while a with "/x" is added as a separate entry at
         // the end.
         j.set(Cookie{"a", "1", false, false, false, {}, {}, std::string("/"), {}});
         j.set(Cookie{"b", "1", false, false, false, {}, {}, {}, {}});
         j.set(Cookie{"a", "2", false, false, false, {}, {}, std::string("/x"), {}});
         j.set(Cookie{"a", "3", true, false, false, {}, {}, std::string("/"), {}});
       },
       "set-cookie: a=3; Path=/; Secure\r\nset-cookie: b=1\r\nset-cookie: a=2; Path=/x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseCookieJar jar;
    c.fill(jar);
    EXPECT_EQ(written(jar), c.want);
  }
}

}  // namespace
