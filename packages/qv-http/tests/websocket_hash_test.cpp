// SHA-1, Base64 and the handshake's accept value.
#include "vintra_http/websocket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ws = vintra_http::websocket;

namespace {

// Each byte is written high nibble first as two lower-case digits, so a 20-byte digest becomes 40
// characters.
std::string hex(const std::array<uint8_t, 20>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string sha1_hex(std::string_view s) { return hex(ws::sha1(ws::as_bytes(s))); }

TEST(Sha1, PublishedVectors) {
  struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // Only the length is reported on failure, since the million-byte input is too long to print
  // usefully.
  for (const auto& c : cases) EXPECT_EQ(sha1_hex(c.input), c.digest) << "length " << c.input.size();
}

// Lengths around the padding boundaries: the bit count fits in the last
// block up to 55 bytes of tail, needs an extra block from 56.
TEST(Sha1, PaddingBoundaries) {
  struct {
    size_t n;
    const char* digest;
  } cases[] = {
      {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},
      {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
      {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
      {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},
      {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
      {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
      {120, "82134b02fb3f702491be9bed581eeab59334acb2"},
      {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data;
    // The byte values wrap modulo 256, e.g. i = 40 gives 283, stored as 27. This gives fixed data
    // that is not constant and is the same on every run.
    for (size_t i = 0; i < c.n; ++i) data.push_back(static_cast<uint8_t>(i * 7 + 3));
    EXPECT_EQ(hex(ws::sha1(data)), c.digest) << "length " << c.n;
  }
}

TEST(Base64, Rfc4648VectorsAndAlphabetEnds) {
  struct {
    std::string input;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {std::string("\x00\x00\x00", 3), "AAAA"},
      {"\xff\xff\xff", "////"},
  };
  // The cases cover all three padding outcomes: none, one "=" and two "=". They also cover input
  // that maps to the first and last characters of the alphabet.
  for (const auto& c : cases) EXPECT_EQ(ws::base64_encode(ws::as_bytes(c.input)), c.encoded);
}

TEST(AcceptKey, RfcSampleAndShape) {
  EXPECT_EQ(ws::compute_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Any key, even one that is not Base64, gives 28 characters ending in one "=".
  for (std::string key : {"", "x", "!!!!!!!!!!!!!!!!!!!!!!!!", "dGhlIHNhbXBsZSBub25jZQ=!"}) {
    // The 20-byte digest is six full 3-byte groups plus one 2-byte group. That encodes to 7 × 4 =
    // 28 characters with exactly one "=", which is why index 26 is never padding.
    const std::string accept = ws::compute_accept_key(key);
    ASSERT_EQ(accept.size(), 28u) << key;
    EXPECT_EQ(accept.back(), '=');
    EXPECT_NE(accept[26], '=');
  }
  // The key is hashed exactly as received: case and padding matter.
  EXPECT_NE(ws::compute_accept_key("dGhlIHNhbXBsZSBub25jZQ=="),
            ws::compute_accept_key("DGhlIHNhbXBsZSBub25jZQ=="));
}

}  // namespace
