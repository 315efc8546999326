/*
 * Checks the string helpers and URI parser that turn a request target into its parts. find_all and
 * unquote are tested alone, then URI::parse is checked for the fields it fills: scheme, host,
 * port, path, parsed_path, target, raw_query and query_params. The cases pin down edge behaviour:
 * a target with no scheme is read as http, a missing path becomes "/", and a bad port throws
 * URIParseError. Each table case streams its input on failure so a broken row is named.
 */
#include "vintra_http/uri.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vintra_http/strings.hpp"

using vintra_http::strings::find_all;
using vintra_http::uri::unquote;
using vintra_http::uri::URI;
using vintra_http::uri::URIParseError;

namespace {

// Copies the parsed parameters into an ordered map so a whole expected set can be compared at
// once, whatever order the URI keeps them in.
std::map<std::string, std::string> params(const URI& u) {
  return std::map<std::string, std::string>(u.query_params.begin(), u.query_params.end());
}

// Every port failure message starts with this text, and the tests append the digit run the parser
// read, which may be empty.
const std::string kPortMsg =
    "URI.parse: Failed to convert port number from a String to Integer, received: ";

}  // namespace

// Every start position is reported, including overlapping ones: "aaa" holds "aa" at 0 and again at
// 1. An empty haystack or an empty needle gives no positions.
TEST(FindAll, OverlappingAndNone) {
  EXPECT_EQ(find_all("aaa", "aa"), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(find_all("abc", "%"), (std::vector<int64_t>{}));
  EXPECT_EQ(find_all("%a%%", "%"), (std::vector<int64_t>{0, 2, 3}));
  EXPECT_EQ(find_all("", "a"), (std::vector<int64_t>{}));
  EXPECT_EQ(find_all("abc", ""), (std::vector<int64_t>{}));
}

// An escape decodes only when "%" is followed by two hex digits; anything else stays as written.
// In "%%41" the first "%" is followed by "%4", so it is kept, and then "%41" decodes, giving "%A".
// A kept escape in the path form comes back with upper-case hex ("%2f" becomes "%2F"). Only the
// query form turns "+" into a space.
TEST(Unquote, PathAndQueryForms) {
  struct Case {
    const char* in;
    bool query;
    std::string out;
  } cases[] = {
      {"/a%20b", false, "/a b"},
      {"/a%2fb", false, "/a%2Fb"},
      {"/a%2Fb", false, "/a%2Fb"},
      {"/a%41", false, "/aA"},
      {"/a+b", false, "/a+b"},
      {"a+b", true, "a b"},
      {"a%2Bb", true, "a+b"},
      {"a%2fb", true, "a/b"},
      {"%", true, "%"},
      {"%4", true, "%4"},
      {"%zz", true, "%zz"},
      {"%%41", true, "%A"},
      {"%4%41", true, "%4A"},
      {"x%", true, "x%"},
      {"%E2%82%AC", false, "\xE2\x82\xAC"},
      {"%FF", false, "\xFF"},
      {"%00z", false, std::string("\0z", 2)},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // The path form keeps an escaped "/" encoded; the query form keeps nothing.
    std::vector<std::string> keep;
    if (!c.query) keep.push_back("/");
    EXPECT_EQ(unquote(c.in, keep, c.query), c.out) << c.in;
  }
  // A kept escape and a decoded one in the same input: only the escape whose byte is in the keep
  // list stays encoded.
  std::vector<std::string> keep_slash{"/"};
  EXPECT_EQ(unquote("/a%2fb%20", keep_slash, false), "/a%2Fb ");
  // Only one-byte entries can match a decoded byte.
  std::vector<std::string> long_entry{"//"};
  EXPECT_EQ(unquote("a%2fb", long_entry, false), "a/b");
}

// With no scheme the target is read as host and then path. The decoded path and the raw target are
// both kept, and "+" in a query value becomes a space.
TEST(URIParse, TypicalRequestTarget) {
  URI u = URI::parse("127.0.0.1/a%20b?x=1&y=a+b");
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "127.0.0.1");
  EXPECT_FALSE(u.port.has_value());
  EXPECT_EQ(u.path, "/a b");
  EXPECT_EQ(u.parsed_path, "/a b");
  EXPECT_EQ(u.target, "/a%20b?x=1&y=a+b");
  EXPECT_EQ(u.raw_query, "x=1&y=a+b");
  EXPECT_EQ(params(u), (std::map<std::string, std::string>{{"x", "1"}, {"y", "a b"}}));
  EXPECT_EQ(u.source, "127.0.0.1/a%20b?x=1&y=a+b");
}

// "#" is not treated as a fragment start: it stays in the path, and only "?" ends it. An "@" after
// the first "/" is not user info, and a leading double slash in the path is kept.
TEST(URIParse, PathDecoding) {
  struct Case {
    const char* in;
    const char* path;
  } cases[] = {
      {"127.0.0.1/a%2fb", "/a%2Fb"},
      {"127.0.0.1/a%41", "/aA"},
      {"127.0.0.1/a+b", "/a+b"},
      {"h/a#b?c=1", "/a#b"},
      {"127.0.0.1/x@y", "/x@y"},
      {"h//x", "//x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URI::parse(c.in).path, c.path) << c.in;
  }
}

// A pair with an empty key is dropped, a key without "=" gets an empty value, a later repeat of a
// key wins, and only the first "=" splits. Empty segments between "&" are skipped. Keys are
// decoded like values.
TEST(URIParse, QueryParameters) {
  struct Case {
    const char* in;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"127.0.0.1/p?q=a%2Bb", {{"q", "a+b"}}},
      {"h/?q=%", {{"q", "%"}}},
      {"h/?q=%4", {{"q", "%4"}}},
      {"h/?q=%zz", {{"q", "%zz"}}},
      {"127.0.0.1/p?=1&a&b=&c=1&c=2", {{"a", ""}, {"b", ""}, {"c", "2"}}},
      {"h/?k=v=w", {{"k", "v=w"}}},
      {"h/?a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"h/a#b?c=1", {{"c", "1"}}},
      {"h/?x=1#frag", {{"x", "1#frag"}}},
      {"h/?%61+b=%20", {{"a b", " "}}},
      {"h/?+=1", {{" ", "1"}}},
      {"h/?", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(params(URI::parse(c.in)), c.params) << c.in;
  }
  EXPECT_EQ(URI::parse("h/?x=%20&y").raw_query, "x=%20&y");
}

// Trailing non-digits after the port are ignored and leading zeros are allowed. An in-range value
// past 65535 wraps, while the largest 64-bit value gives 65535. Without a "/" the query stays in
// the host. Only the first "@" ends the user info.
TEST(URIParse, HostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    std::optional<uint16_t> port;
  } cases[] = {
      {"127.0.0.1:81/x", "127.0.0.1", 81},
      {"h:81abc/x", "h", 81},
      {"h:65617/x", "h", 81},  // 65536 + 81
      {"h:0", "h", 0},
      {"h:0000000000000000000000081/", "h", 81},
      {"h:9223372036854775807/", "h", 65535},
      {"127.0.0.1?x=1", "127.0.0.1?x=1", std::nullopt},
      {"u:p@h:8/x", "h", 8},
      {"a@b@c/x", "b@c", std::nullopt},
      {"", "", std::nullopt},
      {"/only/path", "", std::nullopt},
  };
  for (const auto& c : cases) {
    URI u = URI::parse(c.in);
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.port, c.port) << c.in;
  }
}

// A missing or non-digit port reports an empty run. A run too large for a signed 64-bit value
// reports the run as it was read. A "://" without a valid scheme before it leaves the scheme text
// to be read as host and port.
TEST(URIParse, BadPortFailsWithDigitRun) {
  struct Case {
    const char* in;
    const char* received;
  } cases[] = {
      {"h:/x", ""},
      {"h:", ""},
      {"h:x", ""},
      {"1ab://h/x", ""},
      {"://h/x", ""},     // no scheme before "://": read from index 0
      {"x_y://h/p", ""},  // "_" cannot be in a scheme
      {"h:9223372036854775808/", "9223372036854775808"},
      {"h:123456789012345678901234/", "123456789012345678901234"},
  };
  for (const auto& c : cases) {
    try {
      URI::parse(c.in);
      ADD_FAILURE() << "no failure for " << c.in;
    } catch (const URIParseError& e) {
      EXPECT_EQ(std::string(e.what()), kPortMsg + c.received) << c.in;
    }
  }
}

// The scheme is kept with its original case, and "+", "-" and "." may appear in it. A "://" inside
// the query does not make a scheme.
TEST(URIParse, SchemeAndUserInfo) {
  URI u = URI::parse("ftp://user@h/x");
  EXPECT_EQ(u.scheme, "ftp");
  EXPECT_EQ(u.host, "h");
  EXPECT_EQ(u.path, "/x");
  EXPECT_EQ(u.target, "/x");

  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
  } cases[] = {
      {"HTTPS://Ex.com/p", "HTTPS", "Ex.com", "/p"},
      {"a+b-c.d://h/", "a+b-c.d", "h", "/"},
      {"h/a?u=http://x", "http", "h", "/a"},
      {"127.0.0.1/x@y", "http", "127.0.0.1", "/x@y"},
  };
  for (const auto& c : cases) {
    URI v = URI::parse(c.in);
    EXPECT_EQ(v.scheme, c.scheme) << c.in;
    EXPECT_EQ(v.host, c.host) << c.in;
    EXPECT_EQ(v.path, c.path) << c.in;
  }
}

// Each input lacks a path, so all three path forms default to "/" and the query stays empty.
TEST(URIParse, NoPathMeansSlash) {
  for (const char* in : {"", "h", "h:80", "127.0.0.1?x=1"}) {
    URI u = URI::parse(in);
    EXPECT_EQ(u.path, "/") << in;
    EXPECT_EQ(u.parsed_path, "/") << in;
    EXPECT_EQ(u.target, "/") << in;
    EXPECT_EQ(u.raw_query, "") << in;
    EXPECT_TRUE(u.query_params.empty()) << in;
    EXPECT_EQ(u.scheme, "http") << in;
  }
}
