/*
 * Tests the byte helpers. ByteReader moves a cursor: peek reads without moving it, read_until
 * stops before the delimiter and leaves it unread, and read_bytes and remaining work from the
 * cursor. ByteView gives indexing, half-open slices and length-aware equality, and ByteWriter
 * appends decimal integers and text to a buffer that already holds bytes.
 */
#include "vintra_http/io/bytes.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace vintra_http::io::bytes;

namespace {

std::string written(std::vector<uint8_t>& buf) { return std::string(buf.begin(), buf.end()); }

}  // namespace

TEST(ByteReaderPeek, FailsAtEndAndNeverMoves) {
  ByteReader empty(ByteView(""));
  auto r = empty.peek();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No more bytes to read.");
  EXPECT_EQ(r.error().message().size(), 22u);

  ByteReader rd(ByteView("xyz"));
  rd.skip(2);
  auto last = rd.peek();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, 'z');
  // peek returned the last byte but the position is still 2.
  EXPECT_EQ(rd.position(), 2);
  rd.skip(1);
  EXPECT_TRUE(rd.exhausted());
  EXPECT_FALSE(rd.peek().ok());
}

TEST(ByteReaderReadUntil, StopsOnDelimiterOrEnd) {
  ByteReader rd(ByteView("ab:cd"));
  EXPECT_EQ(rd.read_until(':').sv(), "ab");
  EXPECT_EQ(rd.position(), 2);
  // The delimiter is left unread, so a second call returns empty at the same position; skip(1) is
  // needed to get past it.
  EXPECT_EQ(rd.read_until(':').sv(), "");
  EXPECT_EQ(rd.position(), 2);
  rd.skip(1);
  EXPECT_EQ(rd.read_until(':').sv(), "cd");
  EXPECT_TRUE(rd.exhausted());
  EXPECT_EQ(rd.read_until(':').sv(), "");

  ByteReader whole(ByteView("abcd"));
  // With no delimiter present, the reader consumes everything to the end.
  EXPECT_EQ(whole.read_until('@').sv(), "abcd");
  EXPECT_TRUE(whole.exhausted());
  EXPECT_EQ(whole.position(), 4);
}

TEST(ByteReaderSteps, RemainingAndReadBytes) {
  ByteReader rd(ByteView("hello world"));
  EXPECT_EQ(rd.read_bytes(5).sv(), "hello");
  EXPECT_EQ(rd.position(), 5);
  EXPECT_EQ(rd.remaining().sv(), " world");
  EXPECT_EQ(rd.remaining_count(), 6);
  rd.skip(6);
  EXPECT_EQ(rd.remaining().size(), 0);
  EXPECT_EQ(rd.remaining_count(), 0);
}

TEST(ByteViewOps, IndexSliceEquality) {
  std::string s = "GET /x";
  ByteView v(s);
  EXPECT_EQ(v[0], 'G');
  EXPECT_EQ(v[5], 'x');
  // Slices are half-open: (4, 6) takes bytes 4 and 5, "/x", and (3, 3) is empty.
  EXPECT_EQ(v.slice(4, 6).sv(), "/x");
  EXPECT_EQ(v.slice(3, 3).size(), 0);
  EXPECT_TRUE(v.slice(0, 3) == ByteView("GET"));
  EXPECT_FALSE(v.slice(0, 3) == ByteView("GEX"));
  // Equality also compares length, so the prefix "GE" is not equal to "GET".
  EXPECT_FALSE(v.slice(0, 3) == ByteView("GE"));
  // A default-constructed view equals an empty one.
  EXPECT_TRUE(ByteView() == ByteView(""));
}

TEST(ByteWriterWrite, IntegersAndText) {
  // The cases include both int64 extremes; INT64_MIN's magnitude has no positive int64
  // counterpart, yet its full text is expected.
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"}, {-12, "-12"}, {7, "7"}, {1000, "1000"},
      {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf;
    ByteWriter w(buf);
    w.write(c.value);
    EXPECT_EQ(written(buf), c.text) << c.value;
  }
  // The writer appends to the existing buffer and keeps the 'x'; an empty string adds nothing, and
  // one write call can mix strings, literals and integers.
  std::vector<uint8_t> buf{'x'};
  ByteWriter w(buf);
  w.write("");
  EXPECT_EQ(written(buf), "x");
  w.write(std::string("HTTP/1.1"), " ", 200, " ", "OK", "\r\n", "server: vintra_http", "\r\n");
  EXPECT_EQ(written(buf), "xHTTP/1.1 200 OK\r\nserver: vintra_http\r\n");
  // size counts the whole buffer, including the 'x' that was there before the writer was made.
  EXPECT_EQ(w.size(), static_cast<int64_t>(buf.size()));
}
