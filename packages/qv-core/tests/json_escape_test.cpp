#include "qv_core/json_escape.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using qv_core::json_escape::escape_json_string_into;

namespace {

std::string esc(std::string_view s) {
  std::string out;
  escape_json_string_into(out, s);
  return out;
}

// Byte-by-byte model: decode a code point, accept it only when it is the
// shortest form, not a surrogate and not above U+10FFFF.
std::string reference(std::string_view s) {
  std::string out = "\"";
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = b[i];
    if (c < 0x80) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20) { char t[7]; snprintf(t, sizeof t, "\\u%04x", c); out += t; }
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte sets the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray
    // continuation byte (0x80–0xBF) gives 0, so it is escaped alone.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t cp = len == 4 ? (c & 0x07u) : len == 3 ? (c & 0x0Fu) : (c & 0x1Fu);
    // c < 0xF8 refuses leads 0xF8–0xFF, which the length rule would call 4. The bounds test
    // refuses a truncated tail such as "\xe2\x82" before any byte past the end is read.
    bool ok = len != 0 && c < 0xF8 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b[i + k] & 0x3Fu);
    }
    if (ok) {
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only the lead byte is escaped and i moves by one. The next bytes then get their own
      // decision, which is why "\xe2\x82x" yields two escapes and a plain x.
      char t[7];
      snprintf(t, sizeof t, "\\u%04x", c);
      out += t;
      ++i;
    }
  }
  return out + "\"";
}

TEST(JsonEscape, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\t\x1f", 2), "\"\\t\\u001f\""},
      {std::string("\x1b\x0c\x08\x00\x0b", 5), "\"\\u001b\\u000c\\u0008\\u0000\\u000b\""},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac \xf0\x9f\x94\xa5", "\"\xe2\x82\xac \xf0\x9f\x94\xa5\""},
      // Not UTF-8: each byte of the broken sequence on its own.
      {"/a%FF\xff", "\"/a%FF\\u00ff\""},
      {"\xc3", "\"\\u00c3\""},
      {"\xc3(", "\"\\u00c3(\""},
      {"\xe2\x82", "\"\\u00e2\\u0082\""},
      {"\xe2\x82x", "\"\\u00e2\\u0082x\""},
      {"\x80\xbf", "\"\\u0080\\u00bf\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},               // overlong "/"
      {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},    // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},    // surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
      {"\xf5\x80", "\"\\u00f5\\u0080\""},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},  // edges that are valid
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(esc(in), want) << in;
    // The table is checked against the model too, so RandomInputsMatchModel compares with a model
    // that agrees with these fixed answers.
    EXPECT_EQ(reference(in), want) << "model disagrees on " << in;
  }
}

TEST(JsonEscape, AppendsWithoutTouchingExistingBytes) {
  std::vector<uint8_t> out = {'{', 'k'};
  escape_json_string_into(out, "a\"b");
  EXPECT_EQ(std::string(out.begin(), out.end()), "{k\"a\\\"b\"");
}

TEST(JsonEscape, BlockAndTailAgree) {
  // A quote at 130 in 200 plain bytes: run, escape, the other 69 bytes.
  std::string s(200, 'p');
  s[130] = '"';
  EXPECT_EQ(esc(s), "\"" + std::string(130, 'p') + "\\\"" + std::string(69, 'p') + "\"");

  // Exactly 64 bytes with the control byte last, then 63 bytes (short of a full block) with it in
  // the middle.
  std::string last(64, 'q');
  last[63] = '\x01';
  EXPECT_EQ(esc(last), "\"" + std::string(63, 'q') + "\\u0001\"");
  std::string mid(63, 'q');
  mid[31] = '\x01';
  EXPECT_EQ(esc(mid), "\"" + std::string(31, 'q') + "\\u0001" + std::string(31, 'q') + "\"");

  // Every special byte at every position around the block edges, and a
  // UTF-8 sequence straddling the 64-byte boundary.
  for (size_t len : {63u, 64u, 65u, 127u, 128u, 129u}) {
    for (size_t at = 0; at < len; ++at) {
      for (char special : {'"', '\\', '\n', '\x1f', '\x80'}) {
        std::string t(len, 'z');
        t[at] = special;
        ASSERT_EQ(esc(t), reference(t)) << len << " " << at;
      }
      // The pair 0xC3 0xA9 must pass unescaped at every start, including 63, where it straddles
      // the boundary. The at + 2 <= len test keeps both bytes inside the string.
      if (at + 2 <= len) {
        std::string t(len, 'z');
        t[at] = '\xc3';
        t[at + 1] = '\xa9';
        const std::string want = "\"" + t + "\"";
        ASSERT_EQ(esc(t), want) << len << " " << at;
      }
    }
  }
}

TEST(JsonEscape, RandomInputsMatchModel) {
  // With a fixed seed, a failing iteration number reproduces the same input.
  std::mt19937 rng(12345);
  // Weighted towards plain text so the block path sees clean blocks.
  const std::string pool = "abcdefghij \"\\\n\t\x01\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5\xed\xa0\xff";
  for (int iter = 0; iter < 4000; ++iter) {
    const size_t len = rng() % 300;
    std::string s;
    for (size_t i = 0; i < len; ++i) {
      // Seven times in eight a lowercase letter; otherwise a pool byte, which may cut a multibyte
      // sequence and produce invalid UTF-8.
      s.push_back(rng() % 8 ? static_cast<char>('a' + rng() % 26) : pool[rng() % pool.size()]);
    }
    ASSERT_EQ(esc(s), reference(s)) << iter;
  }
}

}  // namespace
