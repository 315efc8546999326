/*
 * Tests the decoder for chunked transfer coding and the helpers that write chunk-size lines.
 * one_shot decodes a whole input in a single call. feed replays the read path: each call sees only
 * the bytes behind the body decoded so far, and the buffer is then cut to decoded plus
 * tail_length. Every result follows one rule: -1 means refused, -2 means more bytes are needed,
 * and zero or more means complete, with the value equal to the tail_length bytes left behind the
 * body. EverySplitMatchesOneShot ties the two helpers together by requiring the same outcome for
 * every split of an input.
 */
#include "vintra_http/http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vintra_http::http::chunked::append_chunk_size;
using vintra_http::http::chunked::chunked_terminator;
using vintra_http::http::chunked::ChunkedResult;
using vintra_http::http::chunked::HTTPChunkedDecoder;

namespace {

// decode writes the body in place at the front of its span, so each input is copied into a mutable
// byte vector first.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
// Copies n bytes starting at from; the caller keeps from + n within the vector.
std::string text(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return std::string(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

// Records one decode call: its result and decoded count, plus the body and tail cut from the
// buffer afterwards. body and tail stay empty when the result is -1.
struct OneShot {
  int64_t result;
  int64_t decoded;
  std::string body;  // the decoded bytes at the front
  std::string tail;  // the tail_length bytes behind them
};

// Also checks that the decoder's totals agree. consumed_total plus tail_length covers the whole
// input, overhead_total is what was consumed but is not body, and a complete result equals
// tail_length. For kSimple + "GET" (18 bytes), the tail is 3, 15 bytes are consumed, 5 are decoded
// and 10 are overhead.
OneShot one_shot(const std::string& input, bool read_trailers = true) {
  HTTPChunkedDecoder d;
  d.read_trailers = read_trailers;
  auto buf = bytes(input);
  ChunkedResult r = d.decode(buf);
  OneShot o{r.result, r.decoded, "", ""};
  // After a refusal nothing in the buffer is relied on, so only the result and decoded count are
  // kept.
  if (r.result != -1) {
    o.body = text(buf, 0, static_cast<size_t>(r.decoded));
    // The tail sits directly behind the decoded body, because decoding compacts the body in place.
    o.tail = text(buf, static_cast<size_t>(r.decoded), static_cast<size_t>(d.tail_length));
    EXPECT_EQ(d.consumed_total, static_cast<int64_t>(input.size()) - d.tail_length);
    EXPECT_EQ(d.overhead_total, d.consumed_total - r.decoded);
    if (r.result >= 0) {
      EXPECT_EQ(r.result, d.tail_length);
    }
  }
  return o;
}

// Feeds `input` cut at `cuts` the way the read path does: each call sees only
// the new bytes, and the buffer is cut to decoded + tail after every call.
// Returns the final result and the buffer (body, then the bytes behind it).
struct Fed {
  // Stays -2 if the decoder still wanted bytes after the last piece.
  int64_t result;
  std::string buffer;
};
Fed feed(const std::string& input, const std::vector<size_t>& cuts, bool read_trailers = true) {
  HTTPChunkedDecoder d;
  d.read_trailers = read_trailers;
  std::vector<uint8_t> buf;
  size_t body_end = 0;
  size_t prev = 0;
  // The input's end is added as the final cut so that every byte gets delivered.
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  int64_t result = -2;
  for (size_t end : ends) {
    // A cut below the previous one is skipped. An equal cut gives an empty piece, which still
    // makes a decode call with no new bytes.
    if (end < prev) continue;
    buf.insert(buf.end(), input.begin() + static_cast<long>(prev), input.begin() + static_cast<long>(end));
    prev = end;
    if (result != -2) continue;  // body done: later bytes are pipelined input
    // Bytes already decoded are never shown again; the span starts right at the end of the body so
    // far.
    ChunkedResult r = d.decode(std::span<uint8_t>(buf.data() + body_end, buf.size() - body_end));
    result = r.result;
    // On refusal the buffer is not trimmed and the loop stops; callers check only the result.
    if (result == -1) break;
    // Drops the framing bytes the decoder has consumed, so none of them is handed to it a second
    // time.
    buf.resize(body_end + static_cast<size_t>(r.decoded + d.tail_length));
    body_end += static_cast<size_t>(r.decoded);
  }
  return {result, std::string(buf.begin(), buf.end())};
}

// One 5-byte chunk, then the last chunk and an empty trailer section: 15 bytes, 5 of them body.
const std::string kSimple = "5\r\nhello\r\n0\r\n\r\n";

// Each row gives an input, whether trailers are read, the expected result and, for rows that are
// not refused, the body and tail. With read_trailers off, decoding stops after the last-chunk line
// and the trailer section becomes the tail. That is why "no trailers read" reports 10, the length
// of "x-a: 1\r\n\r\n".
TEST(ChunkedDecode, OneShotCases) {
  struct Case {
    const char* name;
    std::string input;
    bool read_trailers;
    int64_t result;
    std::string body;
    std::string tail;
  };
  // INT64_MAX written in hex. The last rows show that 2^63 or 17 significant digits are refused,
  // while leading zeros do not count toward the digit limit.
  const std::string big_size = "7FFFFFFFFFFFFFFF";
  const std::vector<Case> cases = {
      {"one chunk", kSimple, true, 0, "hello", ""},
      {"tail behind the body", kSimple + "GET", true, 3, "hello", "GET"},
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, 0, "abcde", ""},
      {"upper and lower hex", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n", true, 0,
       "01234567890123456789a", ""},
      {"extension skipped", "5;name=value\r\nhello\r\n0\r\n\r\n", true, 0, "hello", ""},
      {"extension bytes not examined", "5;\x01\xff junk\r\nhello\r\n0\r\n\r\n", true, 0, "hello", ""},
      {"tab after size", "5\t\r\nhello\r\n0\r\n\r\n", true, 0, "hello", ""},
      {"white space before extension", "5 \t ;a=b\r\nhello\r\n0\r\n\r\n", true, 0, "hello", ""},
      {"leading zeros", std::string(21, '0') + "5\r\nhello\r\n0\r\n\r\n", true, 0, "hello", ""},
      {"trailers CRLF and LF", "5\r\nhello\r\n0\r\nx-a: 1\r\nx-b: 2\n\r\nNEXT", true, 4, "hello", "NEXT"},
      {"trailer with empty value", "5\r\nhello\r\n0\r\nx-a:\r\n\r\n", true, 0, "hello", ""},
      {"trailer value with CR LF only at its end", "0\r\nx-a: b; c=\"d:e\"\t\r\n\r\n", true, 0, "", ""},
      {"no trailers read", "5\r\nhello\r\n0\r\nx-a: 1\r\n\r\n", false, 10, "hello", "x-a: 1\r\n\r\n"},
      {"empty body", "0\r\n\r\n", true, 0, "", ""},
      {"incomplete size", "5", true, -2, "", ""},
      {"incomplete data", "5\r\nhel", true, -2, "hel", ""},
      {"incomplete trailer", "5\r\nhello\r\n0\r\nx-a", true, -2, "hello", ""},
      {"incomplete after white space", "5 ", true, -2, "", ""},
      {"incomplete after the trailer CR", "0\r\nx-a: 1\r", true, -2, "", ""},
      {"incomplete after the final CR", "0\r\n\r", true, -2, "", ""},
      {"size then other byte", "5x\r\nhello\r\n0\r\n\r\n", true, -1, "", ""},
      {"second number after a space", "3 5\r\nabc\r\n0\r\n\r\n", true, -1, "", ""},
      {"anything after a space", "5 \x01\xff junk\r\nhello\r\n0\r\n\r\n", true, -1, "", ""},
      {"LF after white space", "5 \nhello\r\n0\r\n\r\n", true, -1, "", ""},
      {"last chunk line ends in LF alone", "5\r\nhello\r\n0\n\r\n", true, -1, "", ""},
      {"trailer section ends in LF alone", "5\r\nhello\r\n0\r\n\nNEXT", true, -1, "", ""},
      {"LF alone after a trailer", "0\r\nx-a: 1\r\n\n", true, -1, "", ""},
      {"extra CRs before the final LF", "5\r\nhello\r\n0\r\n\r\r\r\n", true, -1, "", ""},
      {"trailer line without a colon", "0\r\nGET /hidden HTTP/1.1\r\n\r\n", true, -1, "", ""},
      {"CR then a request as trailer", "0\r\n\rGET /hidden HTTP/1.1\r\n\r\n", true, -1, "", ""},
      {"trailer name ends in LF", "0\r\nx-a\n\r\n", true, -1, "", ""},
      {"trailer without a name", "0\r\n: 1\r\n\r\n", true, -1, "", ""},
      {"space before the colon", "0\r\nx-a : 1\r\n\r\n", true, -1, "", ""},
      {"folded trailer line", "0\r\nx-a: 1\r\n b\r\n\r\n", true, -1, "", ""},
      {"bare CR inside a trailer value", "0\r\nx-a: 1\rGET / HTTP/1.1\r\n\r\n", true, -1, "", ""},
      {"trailer value ends in CR CR LF", "0\r\nx-a: 1\r\r\n\r\n", true, -1, "", ""},
      {"size line ends in LF alone", "5\nhello\r\n0\r\n\r\n", true, -1, "", ""},
      {"LF after extension", "5;a\nhello\r\n0\r\n\r\n", true, -1, "", ""},
      {"no digits", "\r\nhello\r\n0\r\n\r\n", true, -1, "", ""},
      {"extension without size", ";a\r\n", true, -1, "", ""},
      {"CR without LF", "5\rhello", true, -1, "", ""},
      {"data not followed by CR", "5\r\nhelloX\r\n0\r\n\r\n", true, -1, "", ""},
      {"data CR not followed by LF", "5\r\nhello\rX0\r\n\r\n", true, -1, "", ""},
      {"max size accepted", big_size + "\r\nab", true, -2, "ab", ""},
      {"2^63 refused", "8" + std::string(15, '0') + "\r\n", true, -1, "", ""},
      {"17 significant digits", "1" + std::string(16, '0') + "\r\n", true, -1, "", ""},
      {"16 significant digits after zeros", "000" + std::string(16, '1') + "\r\n", true, -2, "", ""},
  };
  // Body, decoded count and tail are compared only for rows that are not refused, because one_shot
  // leaves them empty on -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o = one_shot(c.input, c.read_trailers);
    EXPECT_EQ(o.result, c.result);
    if (c.result != -1) {
      EXPECT_EQ(o.body, c.body);
      EXPECT_EQ(o.decoded, static_cast<int64_t>(c.body.size()));
      EXPECT_EQ(o.tail, c.tail);
    }
  }
}

// The size line and two data bytes are read, so the chunk still has INT64_MAX minus 2 bytes to go.
TEST(ChunkedDecode, MaxSizeLeavesFullRemaining) {
  HTTPChunkedDecoder d;
  auto buf = bytes("7FFFFFFFFFFFFFFF\r\nab");
  ChunkedResult r = d.decode(buf);
  EXPECT_EQ(r.result, -2);
  EXPECT_EQ(d.chunk_remaining, INT64_MAX - 2);
}

TEST(ChunkedDecode, OneByteAtATime) {
  // Each call gets only the new byte: -2 until the final LF; a data byte
  // decodes to 1, a framing byte to 0.
  const std::string input = kSimple;
  HTTPChunkedDecoder d;
  std::vector<uint8_t> buf;
  size_t body_end = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(i);
    buf.push_back(static_cast<uint8_t>(input[i]));
    ChunkedResult r = d.decode(std::span<uint8_t>(buf.data() + body_end, buf.size() - body_end));
    // Indices 0 to 2 are the size line "5\r\n"; indices 3 to 7 are the five body bytes.
    const bool is_data = i >= 3 && i < 8;
    EXPECT_EQ(r.decoded, is_data ? 1 : 0);
    // Only the last byte, index 14, completes the body, and nothing follows it, so the result is
    // 0.
    EXPECT_EQ(r.result, i + 1 == input.size() ? 0 : -2);
    // The same trimming as in feed; for this input tail_length stays 0 until the end, so the
    // buffer keeps only body bytes.
    buf.resize(body_end + static_cast<size_t>(r.decoded + d.tail_length));
    body_end += static_cast<size_t>(r.decoded);
  }
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
}

// For every pair of cuts a <= b, including both at 0 and both at the end, the input is fed in up
// to three pieces. The refusal and completeness must match the one-shot run, and the final buffer
// must equal body followed by tail. The inputs cover pipelined bytes, extensions, trailers with
// reading off, and refusals at several offsets.
TEST(ChunkedDecode, EverySplitMatchesOneShot) {
  const std::vector<std::pair<std::string, bool>> inputs = {
      {kSimple + "GET / HTTP/1.1\r\n", true},
      {"3;x=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\ntrailer: a\r\n\r\nrest", true},
      {"2\r\nab\r\n0\r\nx: y\r\n\r\nzz", false},
      {"00000004\r\nwxyz\r\n0\r\n\r\r\n!", true},  // invalid at the final CR CR
      {"1 \t;e\r\nz\r\n0\r\nx-a: 1\nx-b:2\r\n\r\nGET", true},
      {"3 5\r\nabc\r\n0\r\n\r\n", true},               // invalid behind the white space
      {"1\r\nq\r\n0\r\n\rGET /hidden HTTP/1.1\r\n\r\n", true},
      {"1\r\nq\r\n0\r\nx-a: 1\rGET\r\n\r\n", true},
      {"0\r\nx-a\r\n\r\n", true},
      {"5\r\nhello\r\n5\r\nworldX", true},  // invalid after the second chunk's data
      {"4\r\nab", true},                    // incomplete
  };
  for (const auto& [input, trailers] : inputs) {
    SCOPED_TRACE(input);
    OneShot o = one_shot(input, trailers);
    for (size_t a = 0; a <= input.size(); ++a) {
      for (size_t b = a; b <= input.size(); ++b) {
        Fed f = feed(input, {a, b}, trailers);
        // Whether an input is refused must not depend on where it is cut.
        ASSERT_EQ(f.result == -1, o.result == -1) << a << "," << b;
        if (o.result == -1) continue;
        // Only completeness is compared, not the value. When the body completes in an earlier
        // piece, the later bytes are appended without a decode call, so the result counts a
        // shorter tail.
        ASSERT_EQ(f.result >= 0, o.result >= 0) << a << "," << b;
        ASSERT_EQ(f.buffer, o.body + o.tail) << a << "," << b;
      }
    }
  }
}

// Builds count one-byte chunks of 6 bytes each, 5 of them framing, with no last chunk. The extra 5
// reserved bytes leave room for the "0\r\n\r\n" appended later.
std::string tiny_chunks(size_t count) {
  std::string s;
  s.reserve(count * 6 + 5);
  for (size_t i = 0; i < count; ++i) s += "1\r\nx\r\n";
  return s;
}

// The guarded cases all carry 102,400 framing bytes: 20,480 chunks times 5 bytes each. One chunk
// fewer gives 102,395 and passes. Payload chunks of 4 bytes add 81,920 data bytes against the same
// framing, and that case is not refused either.
TEST(ChunkedDecode, OverheadGuard) {
  // 20,480 one-byte chunks: 122,880 bytes, 102,400 of them framing.
  const std::string chunks = tiny_chunks(20480);
  {
    HTTPChunkedDecoder d;
    auto buf = bytes(chunks);
    EXPECT_EQ(d.decode(buf).result, -1);
    // Even after this refusal, the overhead total reports the framing of all 20,480 chunks.
    EXPECT_EQ(d.overhead_total, 102400);
  }
  {
    // One chunk fewer stays below the guard.
    HTTPChunkedDecoder d;
    auto buf = bytes(tiny_chunks(20479));
    EXPECT_EQ(d.decode(buf).result, -2);
  }
  {
    // The same body complete in one call is never refused.
    HTTPChunkedDecoder d;
    auto buf = bytes(chunks + "0\r\n\r\n");
    ChunkedResult r = d.decode(buf);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.decoded, 20480);
  }
  {
    // Fed in pieces, the guard trips once the framing piles up.
    Fed f = feed(chunks + "0\r\n\r\n", {60000, 122880});
    EXPECT_EQ(f.result, -1);
  }
  {
    // A large payload with the same framing is fine: the ratio decides.
    std::string s;
    for (int i = 0; i < 20480; ++i) s += "4\r\nabcd\r\n";
    HTTPChunkedDecoder d;
    auto buf = bytes(s);
    EXPECT_EQ(d.decode(buf).result, -2);
  }
  {
    // An endless chunk extension is all framing.
    HTTPChunkedDecoder d;
    // The size digit, the semicolon and 102,400 extension bytes are all framing, and no data byte
    // is ever reached.
    auto buf = bytes("5;" + std::string(102400, 'a'));
    EXPECT_EQ(d.decode(buf).result, -1);
  }
}

// The first call consumes "5\r\n" (3 framing bytes) and "he" (2 data bytes). The second call is
// refused at Z, and none of its bytes, not even the valid "llo\r\n", are added to the totals.
TEST(ChunkedDecode, FailureLeavesTotalsAlone) {
  HTTPChunkedDecoder d;
  auto good = bytes("5\r\nhe");
  ASSERT_EQ(d.decode(good).result, -2);
  auto bad = bytes("llo\r\nZ");
  EXPECT_EQ(d.decode(bad).result, -1);
  EXPECT_EQ(d.consumed_total, 5);
  EXPECT_EQ(d.overhead_total, 3);
  EXPECT_EQ(d.tail_length, 0);
}

// append_chunk_size appends lowercase hex without leading zeros, followed by CRLF, after whatever
// the vector or string already holds. The terminator is the last-chunk line plus an empty trailer
// section.
TEST(ChunkedFraming, SizeLinesAndTerminator) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0\r\n"}, {10, "a\r\n"}, {255, "ff\r\n"}, {4096, "1000\r\n"}, {INT64_MAX, "7fffffffffffffff\r\n"}};
  for (const auto& [size, want] : cases) {
    std::vector<uint8_t> v = {'x'};
    append_chunk_size(v, size);
    EXPECT_EQ(std::string(v.begin(), v.end()), "x" + want);
    std::string s;
    append_chunk_size(s, size);
    EXPECT_EQ(s, want);
  }
  auto t = chunked_terminator();
  EXPECT_EQ(std::string(t.begin(), t.end()), std::string("0\r\n\r\n"));
}

}  // namespace
