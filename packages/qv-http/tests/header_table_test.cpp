/*
 * Tests the header table: set lower-cases a name's ASCII letters and replaces an earlier pair with
 * the same name in its place, pop removes by name, set_int and content_length convert between
 * integers and decimal text, and lookups compare folded names. Output goes through
 * write_latin1_to, which turns well-formed two-byte UTF-8 sequences for code points below 256 into
 * single bytes and copies every other byte unchanged. The helpers dump and arena expose a table's
 * wire form and its backing bytes, so each test can check either one.
 */
#include "vintra_http/header.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vintra_http::header;
using vintra_http::io::bytes::ByteView;
using vintra_http::io::bytes::ByteWriter;

namespace {

// Writes into an empty buffer, so the result holds only the table's "name: value\r\n" lines, in
// table order.
std::string dump(const Headers& h) {
  std::vector<uint8_t> buf;
  ByteWriter w(buf);
  h.write_latin1_to(w);
  return std::string(buf.begin(), buf.end());
}

// Copies the table's backing bytes, which lets a test see what a replacement leaves stored.
std::string arena(const Headers& h) { return std::string(h.arena().begin(), h.arena().end()); }

}  // namespace

TEST(HeadersSet, LaterPairReplacesAndKeepsPosition) {
  Headers h{{"Content-Type", "a"}, {"content-type", "b"}};
  ASSERT_EQ(h.count(), 1);
  // The later pair's spelling becomes the stored name, lower-cased.
  EXPECT_EQ(h.name_at(0).sv(), "content-type");
  EXPECT_EQ(h.value_at(0).sv(), "b");
  // Fourteen bytes: the first value, then the second pair's name and value; no second copy of the
  // name appears.
  EXPECT_EQ(arena(h), "acontent-typeb");

  Headers t{{"A", "1"}, {"B", "2"}, {"C", "3"}};
  // Replacing "b" keeps it at index 1, while the new "D" goes to the end, so dump lists a, b, c,
  // d.
  t.set("b", "two");
  t.set("D", "4");
  EXPECT_EQ(dump(t), "a: 1\r\nb: two\r\nc: 3\r\nd: 4\r\n");
}

TEST(HeadersSet, LowerCasesOnlyAsciiLetters) {
  Headers h;
  h.set_bytes(ByteView("X-\xC3\x89T\xFF_Z"), ByteView("V"));
  EXPECT_EQ(h.name_at(0).sv(), "x-\xC3\x89t\xFF_z");
  EXPECT_TRUE(h.get("X-\xC3\x89T\xFF_z").has_value());
  // Only 'A' to 'Z' fold, so 0xC3 is not matched by 0xE3 even though the two differ by 0x20.
  EXPECT_FALSE(h.get("x-\xE3\x89t\xFF_z").has_value());
}

TEST(HeadersSet, ValueFromOwnArenaSurvivesGrowth) {
  Headers h;
  h.set("a", std::string(40, 'x'));
  // The value passed is a view into the table's own arena; the copy must stay correct even though
  // twenty more insertions make the arena grow.
  for (int i = 0; i < 20; ++i) h.set("b" + std::to_string(i), h.get("a")->sv());
  EXPECT_EQ(h.get("b19")->sv(), std::string(40, 'x'));
}

TEST(HeadersPop, RemovesFirstMatchKeepingOrder) {
  Headers h{{"a", "1"}, {"B", "2"}, {"c", "3"}};
  h.pop("b");
  EXPECT_EQ(dump(h), "a: 1\r\nc: 3\r\n");
  // Popping an absent name changes nothing.
  h.pop("zz");
  EXPECT_EQ(dump(h), "a: 1\r\nc: 3\r\n");
  h.pop("A");
  h.pop("C");
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(dump(h), "");
}

TEST(HeadersSetInt, ClampsAndFormats) {
  struct Case {
    int64_t v;
    const char* text;
  } cases[] = {{42, "42"}, {0, "0"}, {-7, "0"}, {1, "1"}, {9223372036854775807, "9223372036854775807"}};
  for (const auto& c : cases) {
    Headers h;
    h.set_int("Content-Length", c.v);
    EXPECT_EQ(h.get("content-length")->sv(), c.text) << c.v;
  }
}

TEST(HeadersContentLength, OnlyPlainDigits) {
  struct Case {
    const char* value;
    int64_t expect;
  } cases[] = {
      {"12", 12}, {"", 0}, {"1a", 0}, {" 12", 0}, {"-1", 0}, {"+5", 0}, {"0005", 5},
      {"999999999999999999", 999999999999999999}, {"99999999999999999999999", INT64_MAX},
  };
  // Only unsigned ASCII digits count: a sign, a space, a letter or an empty value give 0, leading
  // zeros are accepted, and a value beyond int64 saturates to INT64_MAX.
  for (const auto& c : cases) {
    Headers h{{"Content-Length", c.value}};
    EXPECT_EQ(h.content_length(), c.expect) << c.value;
  }
  EXPECT_EQ(Headers{}.content_length(), 0);
}

TEST(HeadersValueEquals, AsciiCaseOnly) {
  Headers h{{"Upgrade", "WebSocket"}, {"X", "\xC3\xA9"}};
  EXPECT_TRUE(h.value_equals_ignore_case("upgrade", "websocket"));
  EXPECT_TRUE(h.value_equals_ignore_case("UPGRADE", "WEBSOCKET"));
  EXPECT_FALSE(h.value_equals_ignore_case("Upgrade", "websocket "));
  EXPECT_FALSE(h.value_equals_ignore_case("Upgrade", "websockeT2"));
  EXPECT_FALSE(h.value_equals_ignore_case("Connection", "websocket"));
  EXPECT_TRUE(h.value_equals_ignore_case("x", "\xC3\xA9"));
  // 0xA9 and 0x89 differ only by 0x20 but are not ASCII letters, so no case fold joins them.
  EXPECT_FALSE(h.value_equals_ignore_case("x", "\xC3\x89"));
}

TEST(HeadersListsToken, ListMembersOnly) {
  struct Case {
    const char* value;
    bool close;
  } cases[] = {
      {"close", true},         {"Close", true},       {"keep-alive, close", true}, {"close,keep-alive", true},
      {" \tCLOSE\t ", true},   {"a,,close,", true},   {"keep-alive", false},       {"closed", false},
      {"close-ish, x", false}, {"\"close\"", false}, {"", false},                 {",", false},
      {"c lose", false},
  };
  // A match is a whole comma-separated member, compared ignoring case after spaces and tabs are
  // trimmed; empty members are skipped, and quoted text, a longer word or an inner space is no
  // match.
  for (const Case& c : cases) {
    Headers h{{"Connection", c.value}};
    EXPECT_EQ(h.lists_token("connection", "close"), c.close) << c.value;
  }
  EXPECT_FALSE(Headers{}.lists_token("connection", "close"));
  EXPECT_FALSE((Headers{{"x", "close"}}).lists_token("connection", "close"));
}

TEST(HeadersEmptyName, IsAnOrdinaryName) {
  // An empty name is stored, found and written like any other, giving ": c".
  Headers h{{"a", "b"}, {"", "c"}};
  ASSERT_TRUE(h.get("").has_value());
  EXPECT_EQ(h.get("")->sv(), "c");
  EXPECT_EQ(dump(h), "a: b\r\n: c\r\n");
}

TEST(HeadersWriteLatin1, ConvertsOnlyCodePointsBelow256) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9", "\xE9"},                         // U+00E9
      {"x\xC2\x80y", "x\x80y"},                     // U+0080
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},             // U+20AC stays
      {"\xF0\x9F\x94\xA5", "\xF0\x9F\x94\xA5"},     // U+1F525 stays
      {"a\xE0\x80\x8A", "a\xE0\x80\x8A"},             // overlong LF is not decoded
      {"\xF0\x80\x80\x8D", "\xF0\x80\x80\x8D"},         // overlong CR is not decoded
      {"ab\xC3", "ab\xC3"},                         // lead byte at the end
      {"\xC3(", "\xC3("},                           // lead byte without continuation
      {"\x80\xBF", "\x80\xBF"},                     // lone continuations
      {"\xC0\xA9\xC1\xA9", "\xC0\xA9\xC1\xA9"},     // never-valid leads
      {"\xF8\x88\x80\x80\x80", "\xF8\x88\x80\x80\x80"},
      {"\xE2\x82", "\xE2\x82"},                     // truncated 3-byte
      {"\xF0\x9F\x94", "\xF0\x9F\x94"},             // truncated 4-byte
      {"\xC3\xA9\xC3", "\xE9\xC3"},
  };
  // In the last case the valid pair becomes 0xE9 while the trailing lone lead byte is copied as it
  // is.
  for (const auto& c : cases) {
    Headers h;
    h.set("v", c.in);
    EXPECT_EQ(dump(h), "v: " + c.out + "\r\n") << c.in;
  }
}

// ASCII tables take a faster path: a foldable sequence at any offset of a
// long value, in a later header, after text already in the buffer, still
// comes out folded, and the ASCII lines around it unchanged.
TEST(HeadersSet, FoldsASequenceAtEveryOffsetBehindAsciiLines) {
  // The offset runs from 0 to 18, so the two-byte sequence takes every position in the 20-byte
  // value, its last two bytes included; the leading '>' checks that output is appended.
  for (size_t at = 0; at + 2 <= 20; ++at) {
    std::string value(20, 'x');
    value.replace(at, 2, "\xC3\xA9");
    std::string want(20, 'x');
    want.replace(at, 2, "\xE9");
    Headers h{{"a", "plain"}, {"b", value}, {"c", ""}};
    std::vector<uint8_t> buf = {'>'};
    ByteWriter w(buf);
    h.write_latin1_to(w);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), ">a: plain\r\nb: " + want + "\r\nc: \r\n") << at;
  }
  // A table that is ASCII only must come out byte for byte.
  Headers ascii{{"a", "plain"}, {"c", ""}, {"long-name", std::string(40, 'y')}};
  std::vector<uint8_t> buf = {'>'};
  ByteWriter w(buf);
  ascii.write_latin1_to(w);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), ">a: plain\r\nc: \r\nlong-name: " + std::string(40, 'y') + "\r\n");
}

TEST(HeadersSet, LowerCasesEveryByteValueAtEveryAlignment) {
  // The 0 to 7 'Q' prefixes start the 256 byte values at each offset modulo 8, and only 'A' to 'Z'
  // may gain 32.
  for (int shift = 0; shift < 8; ++shift) {
    std::string name(static_cast<size_t>(shift), 'Q');
    for (int b = 0; b < 256; ++b) name.push_back(static_cast<char>(b));
    Headers h;
    h.set(name, "v");
    ByteView stored = h.name_at(0);
    // Names containing byte 0 keep their full length.
    ASSERT_EQ(stored.size(), static_cast<int64_t>(name.size()));
    for (int64_t k = 0; k < stored.size(); ++k) {
      const uint8_t in = static_cast<uint8_t>(name[static_cast<size_t>(k)]);
      const uint8_t want = (in >= 'A' && in <= 'Z') ? in + 32 : in;
      ASSERT_EQ(stored[k], want) << "shift " << shift << " byte " << int(in);
    }
  }
}
