// Request head parsing: scanning primitives, the head parser's results and
// failure kinds, and the vector searches against the plain ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vintra_http/header.hpp"
#include "vintra_http/http/parsing.hpp"

using namespace vintra_http::header;
using namespace vintra_http::http::parsing;
using vintra_http::io::bytes::ByteWriter;
namespace hdetail = vintra_http::header::detail;
namespace pdetail = vintra_http::http::parsing::detail;

namespace {

// One line per outcome, so tables compare whole results.
std::string describe(const ParseResult& r) {
  // Every failure collapses to a single word, so a table row can expect a failure kind with a
  // plain string, and no success string can be mistaken for one because success strings always
  // contain bars.
  if (!r.ok()) {
    switch (r.error()) {
      case HeadError::Malformed: return "malformed";
      case HeadError::Incomplete: return "incomplete";
      case HeadError::Empty: return "empty";
      case HeadError::UnsupportedCoding: return "unsupported coding";
    }
  }
  const ParsedRequestHeaders& h = *r;
  // A success line is method|path|protocol|head_length|fields|cookies. For example, "GET /
  // HTTP/1.1\r\nHost: a\r\n\r\n" gives "GET|/|HTTP/1.1|27|host=a;|", where 27 = 16 for the request
  // line + 9 for the Host line + 2 for the blank line.
  std::string s = h.method + "|" + h.path + "|" + h.protocol + "|" + std::to_string(h.head_length) + "|";
  // Fields are listed by index in stored order, with names as stored; the expected strings
  // throughout show them lowercased.
  for (int64_t i = 0; i < h.headers.count(); ++i) {
    s += h.headers.name_at(i).to_string() + "=" + h.headers.value_at(i).to_string() + ";";
  }
  s += "|";
  // Each cookie is bracketed, so no cookies gives "" while one empty cookie gives "[]".
  for (const std::string& c : h.cookies) s += "[" + c + "]";
  return s;
}

// With last_len left at 0, the terminator search covers the whole buffer; larger values are
// exercised in CompletenessCheckWithLastLen.
std::string parse(const std::string& head, int64_t last_len = 0) {
  return describe(parse_request_headers(ByteView(head), last_len));
}

// Exact-size heap copy so a read past the end trips AddressSanitizer.
struct Exact {
  // The vector holds exactly the string's bytes. view(n) wraps the first n of them, so at n ==
  // size the view ends where the allocation ends.
  explicit Exact(const std::string& s) : bytes(s.begin(), s.end()) {}
  ByteView view(size_t n) const { return ByteView(bytes.data(), static_cast<int64_t>(n)); }
  std::vector<uint8_t> bytes;
};

// Produces n header lines in all: Host plus n-1 numbered ones. For example, n = 3 gives Host, X-H1
// and X-H2.
std::string headers_with(int n) {
  std::string h = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 1; i < n; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
  return h + "\r\n";
}

// A realistic head with eight fields and a Cookie line that is already last, used to check counts,
// values and the cookie list.
const std::string kBrowser =
    "GET /static/app.js?v=3 HTTP/1.1\r\n"
    "Host: example.test:8000\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://example.test:8000/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: sid=abc123\r\n"
    "\r\n";

// Covers CR LF and bare LF line ends, leading empty lines, repeated Cookie lines, an asterisk
// target, and a 150-byte value with trailing tab and space that crosses the vector block edges.
// The third head has no CR LF CR LF anywhere.
const std::vector<std::string> kValidHeads = {
    "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n",
    "PUT /u HTTP/1.1\nHost: h\nTransfer-Encoding:  chunked \n\n",
    "\r\n\nGET /x?y=1 HTTP/1.0\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(150, 'v') + "\t \r\n\r\n",
    kBrowser,
};

}  // namespace

// ---- find_header_end ------------------------------------------------------

TEST(FindHeaderEnd, Table) {
  // end is the offset just past CR LF CR LF, or nullopt when none is found. The rows show the
  // search starts up to three bytes before scan_from: from 17 or 15 it still finds the terminator
  // at 14..17, from 18 it does not, and a negative scan_from acts like 0.
  struct Case {
    std::string buf;
    int64_t scan_from;
    std::optional<int64_t> end;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 0, 18},
      {"GET / HTTP/1.1\r\n\r\n", 17, 18},  // terminator straddles the old end
      {"GET / HTTP/1.1\r\n\r\n", 15, 18},
      {"GET / HTTP/1.1\r\n\r\n", 18, std::nullopt},
      {"\r\n\r", 0, std::nullopt},
      {"\r\n\r\n", 0, 4},
      {"\r\n\r\n", 100, std::nullopt},
      {"", 0, std::nullopt},
      {"a\n\nb", 0, std::nullopt},  // bare LF ends are not looked for
      {"a\r\n\r\nb\r\n\r\n", 0, 5},
      {"a\r\n\r\nb\r\n\r\n", 6, 10},
      {"\r\r\n\r\n", 0, 5},
      {std::string(100, 'x') + "\r\n\r\n" + std::string(50, 'y'), 0, 104},
      {std::string(100, 'x') + "\r\n\r\n", -5, 104},
  };
  // Exact sizing means a scan that looks beyond the buffer for the last byte of a terminator
  // leaves the allocation.
  for (const auto& c : cases) {
    Exact e(c.buf);
    EXPECT_EQ(find_header_end(e.view(c.buf.size()), c.scan_from), c.end)
        << "buf=" << c.buf.size() << " from=" << c.scan_from;
  }
}

// Simulates a head arriving in two reads. Each cut point k is tried with both the plain and the
// vector search.
TEST(FindHeaderEnd, EverySplitMatchesOneShotInBothPaths) {
  for (const std::string& head : kValidHeads) {
    std::string buf = head + "BODYBYTES";
    Exact e(buf);
    const auto whole = hdetail::find_header_end_using(e.view(buf.size()), 0, false);
    // Bare LF heads never contain CR LF CR LF, so the whole buffer has no end and there are no
    // splits to try.
    if (head.find("\r\n\r\n") == std::string::npos) {
      EXPECT_FALSE(whole.has_value());
      continue;
    }
    ASSERT_TRUE(whole.has_value());
    for (size_t k = 0; k <= buf.size(); ++k) {
      for (bool simd : {false, true}) {
        const auto first = hdetail::find_header_end_using(e.view(k), 0, simd);
        // A prefix ending before the terminator's end must report nothing. Resuming over the full
        // buffer from k, the old length, must then give the same end even when k falls inside the
        // terminator.
        if (static_cast<int64_t>(k) < *whole) {
          EXPECT_FALSE(first.has_value()) << k;
          EXPECT_EQ(hdetail::find_header_end_using(e.view(buf.size()), k, simd), whole) << k;
        } else {
          EXPECT_EQ(first, whole) << k;
        }
      }
    }
  }
}

// ---- vector searches against the plain ones --------------------------------

TEST(VectorSearch, EqualsScalarAtEveryOffsetAndLength) {
  // Stops of every kind at varied distances, around the 16- and 64-byte
  // block edges, and bytes >= 0x80 that a signed compare would take for
  // controls.
  std::string text;
  // 0x80 and 0xFF sit among the stops so that a byte-wise signed compare would misread them; 0x1F
  // and 0x20 bracket the control range.
  const char kinds[] = {'\r', '\n', '\t', 0x7F, 0x01, ' ', ':', '\x80', '\xFF', '\x1F', '\x20'};
  for (int i = 0; i < 220; ++i) {
    // Puts a stop where i % 13 == 0 or i % 29 == 5 and letters elsewhere, so the gaps between
    // stops vary in length.
    text.push_back(i % 13 == 0 || i % 29 == 5 ? kinds[i % sizeof(kinds)] : static_cast<char>('a' + i % 26));
  }
  // Adds one full terminator after 70 filler bytes, plus a trailing partial "\r\n\r" so that some
  // windows end in the middle of a terminator.
  text += std::string(70, 'z') + "\r\n\r\n" + std::string(17, 'q') + "\r\n\r";
  Exact e(text);
  const uint8_t* p = e.bytes.data();
  const int64_t n = static_cast<int64_t>(text.size());
  // Every window (off, len) of the roughly 314-byte text is tried, so each block-boundary
  // alignment and each tail length is compared.
  for (int64_t off = 0; off <= n; ++off) {
    for (int64_t len = 0; off + len <= n; ++len) {
      // Both delimiters the scans use are tried: the colon that ends a field name and the space
      // that separates request-line parts.
      for (uint8_t d : {uint8_t(':'), uint8_t(' ')}) {
        ASSERT_EQ(pdetail::find_ctl_or_sse2(p + off, len, d), pdetail::find_ctl_or_scalar(p + off, len, d))
            << off << "+" << len;
      }
      ASSERT_EQ(pdetail::find_value_end_sse2(p + off, len), pdetail::find_value_end_scalar(p + off, len))
          << off << "+" << len;
      ASSERT_EQ(pdetail::find_crlfcrlf_sse2(p + off, len, 0), pdetail::find_crlfcrlf_scalar(p + off, len, 0))
          << off << "+" << len;
    }
  }
}

// Parses every prefix of each valid head and every single-byte corruption with both paths.
// Comparing describe strings checks the failure kind as well as the parsed fields.
TEST(VectorSearch, ParseEqualsScalarOnEveryPrefixAndCorruption) {
  for (const std::string& head : kValidHeads) {
    for (size_t k = 0; k <= head.size(); ++k) {
      Exact e(head);
      EXPECT_EQ(describe(hdetail::parse_request_headers_using(e.view(k), 0, true)),
                describe(hdetail::parse_request_headers_using(e.view(k), 0, false)))
          << k;
    }
    for (size_t pos = 0; pos < head.size(); ++pos) {
      // NUL, 0x01 and 0x7F must be refused. 0x80 sits in the same sign position as a control byte
      // under a signed compare.
      for (char bad : {'\x01', '\x7F', '\x00', '\x80'}) {
        std::string c = head;
        c[pos] = bad;
        Exact e(c);
        EXPECT_EQ(describe(hdetail::parse_request_headers_using(e.view(c.size()), 0, true)),
                  describe(hdetail::parse_request_headers_using(e.view(c.size()), 0, false)))
            << pos;
      }
    }
  }
}

// ---- scanning primitives ---------------------------------------------------

TEST(ParsingPrimitives, TryPeekAndGetByte) {
  // try_peek leaves the position alone and try_get_byte advances it by one. Both give nullopt at
  // the end without moving past 2.
  ByteReader r(ByteView("ab"));
  EXPECT_EQ(try_peek(r), 'a');
  EXPECT_EQ(r.position(), 0);
  EXPECT_EQ(try_get_byte(r), 'a');
  EXPECT_EQ(try_get_byte(r), 'b');
  EXPECT_EQ(try_peek(r), std::nullopt);
  EXPECT_EQ(try_get_byte(r), std::nullopt);
  EXPECT_EQ(r.position(), 2);
}

// 77 = 62 letters and digits + the 15 symbols ! # $ % & ' * + - . ^ _ ` | ~. Every other byte,
// including space, separators, DEL and all bytes >= 0x80, is excluded.
TEST(ParsingPrimitives, TokenCharacters) {
  int count = 0;
  for (int b = 0; b < 256; ++b) count += is_token_char(static_cast<uint8_t>(b));
  EXPECT_EQ(count, 77);
  for (char c : std::string("!#$%&'*+-.^_|~`09AZaz")) EXPECT_TRUE(is_token_char(c)) << c;
  for (char c : std::string(" \t:/\"(),;<=>?@[\\]{}\x7F\x80\xFF")) EXPECT_FALSE(is_token_char(c)) << c;
}

// On success the result is the token length and the reader rests on the delimiter. On any failure
// the reader is back at 0.
TEST(ParsingPrimitives, ScanToken) {
  struct Case {
    std::string in;
    char delim;
    int64_t result;  // length, or kMalformed / kIncomplete
    int64_t pos_after;
  } cases[] = {
      {"GET /", ' ', 3, 3},
      {"Host: a", ':', 4, 4},
      {": a", ':', 0, 0},
      {"GET", ' ', kIncomplete, 0},
      {"", ' ', kIncomplete, 0},
      {"GE(T /", ' ', kMalformed, 0},
      {"GE(T", ' ', kMalformed, 0},   // can never become a token
      {"Name : v", ':', kMalformed, 0},
      {"Na\x01me:", ':', kMalformed, 0},
      {"Na\x7F", ':', kMalformed, 0},
      {"N\xC3\xA9:", ':', kMalformed, 0},
      {"x-`|~^:", ':', 6, 6},
  };
  // A non-token byte is malformed even before any delimiter arrives ("GE(T"), while an all-token
  // run with no delimiter yet is incomplete. An empty token before the delimiter is returned as
  // length 0 rather than refused.
  for (const auto& c : cases) {
    ByteReader r{ByteView(c.in)};
    EXPECT_EQ(scan_token(r, static_cast<uint8_t>(c.delim)), c.result) << c.in;
    EXPECT_EQ(r.position(), c.pos_after) << c.in;
  }
}

// A success returns the minor digit and stops after the eight version bytes, leaving the line end
// unread. A version with nothing after it is still incomplete, and only an uppercase HTTP/1.
// followed by one digit is accepted.
TEST(ParsingPrimitives, ParseHttpVersion) {
  struct Case {
    const char* in;
    int64_t result;
  } cases[] = {
      {"HTTP/1.1\r", 1}, {"HTTP/1.0\n", 0}, {"HTTP/1.7\r", 7}, {"HTTP/1.1", kIncomplete},
      {"HTTP/1", kIncomplete}, {"HTTP/2.0\r\n", kMalformed}, {"http/1.1\r\n", kMalformed},
      {"HTTP/1.x\r\n", kMalformed}, {"XTTP/1.1\r\n", kMalformed},
  };
  for (const auto& c : cases) {
    ByteReader r{ByteView(c.in)};
    EXPECT_EQ(parse_http_version(r), c.result) << c.in;
    EXPECT_EQ(r.position(), c.result >= 0 ? 8 : 0) << c.in;
  }
}

// The result is the number of field lines before the blank line. A leading blank line gives 0, and
// either CR LF or a bare LF can end a line.
TEST(ParsingPrimitives, ParseHeaders) {
  struct Case {
    std::string in;
    int64_t result;
  } cases[] = {
      {"\r\n", 0},
      {"\n", 0},
      {"A: b\r\n\r\n", 1},
      {"A: b\nC:d\n\n", 2},
      {"A:\r\n\r\n", 1},
      {"A: b\r\n", kIncomplete},
      {"A: b", kIncomplete},
      {"A: b\r", kIncomplete},
      {"A:   ", kIncomplete},
      {"", kIncomplete},
      {"\r", kIncomplete},
      {"\rX", kMalformed},
      {"A: b\rX\r\n\r\n", kMalformed},
      {"A: b\x01\r\n\r\n", kMalformed},
      {"A: b\x7F\r\n\r\n", kMalformed},
      {"A: b\tc \xFF\r\n\r\n", 1},
      {" A: b\r\n\r\n", kMalformed},
      {"A: b\r\n c\r\n\r\n", kMalformed},   // folded line
      {"A: b\r\n\tc\r\n\r\n", kMalformed},
      {": v\r\n\r\n", kMalformed},
      {"Name : v\r\n\r\n", kMalformed},
      {"Name\r\n\r\n", kMalformed},
  };
  // A lone CR at the end is incomplete, but a CR followed by anything other than LF is malformed.
  // Tab and bytes >= 0x80 pass inside a value, while 0x01 and 0x7F do not. A line starting with
  // space or tab, including a folded continuation, is refused.
  for (const auto& c : cases) {
    for (bool simd : {false, true}) {
      ByteReader r{ByteView(c.in)};
      // Each run starts from fresh slots so that a result cannot depend on an earlier case.
      HTTPHeader slots[kMaxHeaders];
      EXPECT_EQ(pdetail::parse_headers_using(r, slots, 0, kMaxHeaders, simd), c.result) << c.in;
    }
  }
}

// Leading and trailing spaces and tabs are trimmed from the value and inner ones are kept: "  x y
// \t" gives "x y". The slots hold offsets into the input rather than copies.
TEST(ParsingPrimitives, ParseHeadersSlotsAndTrim) {
  const std::string in = "Ab-C:  x y \t\r\nD:\tz\n\r\nrest";
  ByteReader r{ByteView(in)};
  HTTPHeader slots[kMaxHeaders];
  ASSERT_EQ(parse_headers(r, slots, 0, kMaxHeaders), 2);
  // The reader stops just past the blank line, here 4 bytes before the end where "rest" begins.
  EXPECT_EQ(r.position(), static_cast<int64_t>(in.size() - 4));
  EXPECT_EQ(in.substr(slots[0].name_offset, slots[0].name_length), "Ab-C");
  EXPECT_EQ(in.substr(slots[0].value_offset, slots[0].value_length), "x y");
  EXPECT_EQ(in.substr(slots[1].value_offset, slots[1].value_length), "z");

  // With room for one field, a second field line makes the whole parse malformed rather than
  // truncating it; exactly one line still fits.
  ByteReader full{ByteView("A: 1\r\nB: 2\r\n\r\n")};
  EXPECT_EQ(parse_headers(full, slots, 0, 1), kMalformed);
  ByteReader exact{ByteView("A: 1\r\n\r\n")};
  EXPECT_EQ(parse_headers(exact, slots, 0, 1), 1);
}

// ---- parse_request_headers -------------------------------------------------

TEST(ParseRequest, RequestLine) {
  // Method case is kept, runs of spaces between the parts are allowed, and leading empty lines are
  // skipped but counted in head_length (21 = 3 + 18). Raw UTF-8 in the target passes. A leading
  // space or CR, a space after the version, a tab or DEL in the target, and any version other than
  // HTTP/1.<digit> are malformed. An empty buffer is "empty", while "\r\n" alone is incomplete.
  struct Case {
    std::string head;
    std::string expect;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET|/|HTTP/1.1|27|host=a;|"},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", "get|/|HTTP/1.1|27|host=a;|"},
      {"GET  /x   HTTP/1.1\r\nHost: a\r\n\r\n", "GET|/x|HTTP/1.1|31|host=a;|"},
      {"GET / HTTP/1.0\r\n\r\n", "GET|/|HTTP/1.0|18||"},
      {"GET / HTTP/1.7\r\n\r\n", "GET|/|HTTP/1.7|18||"},
      {"GET / HTTP/1.1\nHost: a\n\n", "GET|/|HTTP/1.1|24|host=a;|"},
      {"\r\n\nGET / HTTP/1.0\r\n\r\n", "GET|/|HTTP/1.0|21||"},
      {"GET /caf\xC3\xA9 HTTP/1.0\r\n\r\n", "GET|/caf\xC3\xA9|HTTP/1.0|23||"},
      {"M-._~! * HTTP/1.0\r\n\r\n", "M-._~!|*|HTTP/1.0|21||"},
      {"GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", "malformed"},
      {" GET / HTTP/1.0\r\n\r\n", "malformed"},
      {"GET /a\r\n\r\n", "malformed"},
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", "malformed"},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", "malformed"},
      {"GET / HTTP/2.0\r\n\r\n", "malformed"},
      {"GET / http/1.1\r\n\r\n", "malformed"},
      {"GET /a\tb HTTP/1.0\r\n\r\n", "malformed"},
      {"GET /a\x7F HTTP/1.0\r\n\r\n", "malformed"},
      {"GET / HTTP/1.0\rX\r\n\r\n", "malformed"},
      {"\rGET / HTTP/1.0\r\n\r\n", "malformed"},
      {"GET / HT", "incomplete"},
      {"GET", "incomplete"},
      {"GET /", "incomplete"},
      {"GET / HTTP/1.1", "incomplete"},
      {"GET / HTTP/1.1\r", "incomplete"},
      {"\r\n", "incomplete"},
      {"", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.head), c.expect) << c.head;
}

// HTTP/1.1 needs exactly one Host with a non-blank value, while HTTP/1.0 takes an empty Host. Host
// names are compared without regard to case. Other repeated names are joined with ", " at the
// first line's place.
TEST(ParseRequest, HeaderLines) {
  struct Case {
    std::string head;
    std::string expect;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost:   a \t\r\n\r\n", "GET|/|HTTP/1.1|31|host=a;|"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "malformed"},
      {"GET / HTTP/1.1\r\nHost:  \r\n\r\n", "malformed"},
      {"GET / HTTP/1.1\r\n\r\n", "malformed"},
      {"GET / HTTP/1.0\r\nHost:\r\n\r\n", "GET|/|HTTP/1.0|25|host=;|"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "malformed"},
      {"GET / HTTP/1.0\r\nHOST: a\r\nhost: b\r\n\r\n", "malformed"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nY: 2\r\nx-a: 3\r\n\r\n",
       "GET|/|HTTP/1.1|49|host=a;x-a=1, 3;y=2;|"},
      {"GET / HTTP/1.1\r\nHost: a\r\nA: b\r\n c\r\n\r\n", "malformed"},
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", "malformed"},
      {"GET / HTTP/1.1\r\nHost: a\r\nName : v\r\n\r\n", "malformed"},
      {"GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n", "malformed"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: \xC3\xA9\xFF\r\n\r\n", "GET|/|HTTP/1.1|35|host=a;x=\xC3\xA9\xFF;|"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n", "malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.head), c.expect) << c.head;
}

TEST(ParseRequest, BodyFraming) {
  // Each row appends its lines to a POST head with a Host line and closes the blank line, so only
  // the framing fields vary.
  const std::string pre = "POST / HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    std::string lines;
    const char* outcome;  // "ok" or a failure kind
  } cases[] = {
      {"Content-Length: 5\r\n", "ok"},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "malformed"},
      {"Content-Length: 0005\r\n", "ok"},
      {"Content-Length: 123456789012345678\r\n", "ok"},
      {"Content-Length: 1234567890123456789\r\n", "malformed"},
      {"Content-Length: 5 \r\n", "ok"},
      {"Content-Length: +5\r\n", "malformed"},
      {"Content-Length: -5\r\n", "malformed"},
      {"Content-Length: 5,5\r\n", "malformed"},
      {"Content-Length: \r\n", "malformed"},
      {"Content-Length: 0x5\r\n", "malformed"},
      {"Transfer-Encoding: chunked\r\n", "ok"},
      {"Transfer-Encoding: CHUNKED\r\n", "ok"},
      {"Transfer-Encoding: gzip, chunked\r\n", "unsupported coding"},
      {"Transfer-Encoding: gzip,chunked \r\n", "unsupported coding"},
      {"Transfer-Encoding: identity, chunked\r\n", "unsupported coding"},
      {"Transfer-Encoding: chunked, chunked\r\n", "unsupported coding"},
      {"Transfer-Encoding: , chunked\r\n", "ok"},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", "unsupported coding"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "unsupported coding"},
      {"Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n", "malformed"},
      {"Transfer-Encoding: chunked, gzip\r\n", "malformed"},
      {"Transfer-Encoding: gzip\r\n", "malformed"},
      {"Transfer-Encoding: chunked;q=1\r\n", "malformed"},
      {"Transfer-Encoding: xchunked\r\n", "malformed"},
      {"Transfer-Encoding:\r\n", "malformed"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "malformed"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "unsupported coding"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "malformed"},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "malformed"},
  };
  for (const auto& c : cases) {
    const std::string head = pre + c.lines + "\r\n";
    ParseResult r = parse_request_headers(ByteView(head), 0);
    // Successes compare as "ok", so only the failure kind is checked in the table. The stored
    // values are checked separately below.
    EXPECT_EQ(r.ok() ? "ok" : describe(r), std::string(c.outcome)) << c.lines;
  }
  // The raw text "0005" is kept as the field value, while content_length() gives the number 5.
  ParseResult cl = parse_request_headers(ByteView(pre + "Content-Length: 0005\r\n\r\n"), 0);
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->headers.get("content-length")->sv(), "0005");
  EXPECT_EQ(cl->headers.content_length(), 5);
  EXPECT_FALSE(cl->is_chunked_body());
  ParseResult te = parse_request_headers(ByteView(pre + "Transfer-Encoding: CHUNKED\r\n\r\n"), 0);
  ASSERT_TRUE(te.ok());
  EXPECT_TRUE(te->is_chunked_body());
}

// Cookie lines of any name case are trimmed, joined with "; " and placed after every other field,
// not at the first Cookie line's place. Each value also goes into cookies. 61 = 16 + 13 + 9 + 15 +
// 6 + 2.
TEST(ParseRequest, CookiesJoinedLast) {
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nCookie: a=1\r\nHost: h\r\ncookie:  b=2 \r\nX: y\r\n\r\n"),
            "GET|/|HTTP/1.1|61|host=h;x=y;cookie=a=1; b=2;|[a=1][b=2]");
  // An empty Cookie line still yields the field and one empty cookie.
  EXPECT_EQ(parse("GET / HTTP/1.0\r\nCookie:\r\n\r\n"), "GET|/|HTTP/1.0|27|cookie=;|[]");
}

// The header fields of a head made of a Host line and `lines`.
std::string fields_of(const std::string& lines) {
  const std::string d = parse("GET / HTTP/1.1\r\nHost: h\r\n" + lines + "\r\n");
  if (d == "malformed") return d;
  size_t at = 0;
  for (int bar = 0; bar < 4; ++bar) at = d.find('|', at) + 1;  // method|path|protocol|length|
  return d.substr(at, d.find('|', at) - at);
}

TEST(ParseRequest, RepeatedLinesJoinInLineOrder) {
  // 99 lines of one name plus Host make 100 lines, the most one head may carry.
  std::string many;
  std::string many_joined;
  for (int i = 0; i < 99; ++i) {
    many += "X: " + std::to_string(i) + "\r\n";
    many_joined += (i ? ", " : "") + std::to_string(i);
  }
  struct Case {
    const char* name;
    std::string lines;
    std::string want;
  } cases[] = {
      {"forwarded hops", "X-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\n",
       "host=h;x-forwarded-for=1.1.1.1, 2.2.2.2;"},
      {"any case, interleaved, first line's place", "Accept: a\r\nX: 1\r\naccept: b\r\nACCEPT: c\r\n",
       "host=h;accept=a, b, c;x=1;"},
      {"empty values add nothing", "X: \r\nX: 1\r\nX:\r\nX: 2\r\n", "host=h;x=1, 2;"},
      {"all empty", "X:\r\nX:\r\n", "host=h;x=;"},
      {"cookies keep their own join", "Cookie: a=1\r\nX: 1\r\nCookie: b=2\r\nX: 2\r\n",
       "host=h;x=1, 2;cookie=a=1; b=2;"},
      {"transfer codings over two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "unsupported coding"},
      {"chunked not last over two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       "malformed"},
      {"two lengths stay refused", "Content-Length: 1\r\nContent-Length: 1\r\n", "malformed"},
      {"two hosts stay refused", "Host: h\r\n", "malformed"},
      {"99 lines of one name", many, "host=h;x=" + many_joined + ";"},
  };
  // Each row checks how repeated names join: empty values are dropped unless every value is empty,
  // names are matched without regard to case, and Transfer-Encoding split over two lines is judged
  // as its joined list.
  for (const Case& c : cases) {
    EXPECT_EQ(fields_of(c.lines), c.want) << c.name;
  }
  // The scalar and vector scans agree on joined heads too.
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n";
  // A join split by another field must come out the same from the plain and vector paths.
  EXPECT_EQ(describe(vintra_http::header::detail::parse_request_headers_using(ByteView(head), 0, false)),
            describe(vintra_http::header::detail::parse_request_headers_using(ByteView(head), 0, true)));
}

TEST(ParseRequest, AbsoluteFormTarget) {
  struct Case {
    std::string target;
    std::string path;
  } cases[] = {
      {"http://example.com/p?q=1", "/p?q=1"},
      {"https://example.com", "/"},
      {"https://example.com?x=1", "/"},
      {"http://", "/"},
      {"http:///", "/"},
      {"HTTP://example.com/p", "HTTP://example.com/p"},
      {"/http://x/y", "/http://x/y"},
      {"ftp://h/p", "ftp://h/p"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_request_headers(ByteView("GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n"), 0);
    ASSERT_TRUE(r.ok()) << c.target;
    EXPECT_EQ(r->path, c.path) << c.target;
  }
}

// 100 field lines pass and 101 are malformed.
TEST(ParseRequest, HundredHeaderLimit) {
  ParseResult ok = parse_request_headers(ByteView(headers_with(100)), 0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->headers.count(), 100);
  EXPECT_EQ(parse(headers_with(101)), "malformed");
  // Cookie lines count as lines too.
  std::string h = headers_with(99) ;
  // Inserting before the final CR LF keeps the blank line last. The 99-line head gains a 100th
  // line here and a 101st below.
  h.insert(h.size() - 2, "Cookie: a=1\r\n");
  EXPECT_TRUE(parse_request_headers(ByteView(h), 0).ok());
  h.insert(h.size() - 2, "Cookie: b=1\r\n");
  EXPECT_EQ(parse(h), "malformed");
}

// last_len is the buffer length at the previous try, and the search restarts three bytes before
// it. Every value from 1 to 26 still finds the terminator at 23..26 of this 27-byte head.
TEST(ParseRequest, CompletenessCheckWithLastLen) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int64_t last = 1; last < static_cast<int64_t>(head.size()); ++last) {
    EXPECT_EQ(parse(head, last), "GET|/|HTTP/1.1|27|host=a;|") << last;
  }
  // A terminator that lies before last_len - 3 is not looked for.
  EXPECT_EQ(parse(head + "xxxxxx", static_cast<int64_t>(head.size()) + 6), "incomplete");
  EXPECT_EQ(parse(head + "x", static_cast<int64_t>(head.size()) + 1), "incomplete");
  EXPECT_EQ(parse(head, 1000), "incomplete");
  // A bare LF blank line also ends the head. A CR not followed by LF is malformed even when a CR
  // LF CR LF comes later.
  EXPECT_EQ(parse("GET / HTTP/1.0\n\n", 10), "GET|/|HTTP/1.0|16||");
  EXPECT_EQ(parse("GET / HTTP/1.0\r\r\n\r\n", 10), "malformed");
  EXPECT_EQ(parse("GET / HTTP/1.0\r\n\r", 10), "incomplete");
}

// Every proper prefix must report incomplete, never malformed, so a caller can keep waiting for
// more bytes. k starts at 1 because an empty view reports "empty".
TEST(ParseRequest, EveryPrefixOfValidHeadIsIncomplete) {
  for (const std::string& head : kValidHeads) {
    const std::string full = describe(parse_request_headers(ByteView(head), 0));
    ASSERT_NE(full.find('|'), std::string::npos) << head;
    Exact e(head);
    for (size_t k = 1; k < head.size(); ++k) {
      EXPECT_EQ(describe(parse_request_headers(e.view(k), 0)), "incomplete") << head << " @" << k;
    }
    // The span handed in must end with the blank line.
    EXPECT_EQ(describe(parse_request_headers(ByteView(head + "GET / HTTP/1.1\r\n"), 0)), "malformed");
  }
}

// A 0x01 anywhere, including in the leading empty lines or the line ends, must make the head
// malformed.
TEST(ParseRequest, ControlByteAnywhereIsMalformedAndStaysSo) {
  for (const std::string& head : kValidHeads) {
    for (size_t pos = 0; pos < head.size(); ++pos) {
      std::string c = head;
      c[pos] = '\x01';
      Exact e(c);
      EXPECT_EQ(describe(parse_request_headers(e.view(c.size()), 0)), "malformed") << head << " @" << pos;
      // Once a prefix is malformed no longer prefix is anything else.
      bool seen_malformed = false;
      // Each prefix is either incomplete or malformed. Once one prefix is malformed, every longer
      // prefix must stay malformed, so the verdict never flips back to incomplete.
      for (size_t k = 1; k <= c.size(); ++k) {
        const std::string d = describe(parse_request_headers(e.view(k), 0));
        ASSERT_TRUE(d == "malformed" || d == "incomplete") << pos << " @" << k << ": " << d;
        if (seen_malformed) {
          ASSERT_EQ(d, "malformed") << pos << " @" << k;
        }
        seen_malformed = d == "malformed";
      }
    }
  }
}

// A head closed by bare LF line ends before the first CR LF CR LF: taking
// the span up to that terminator as the head would swallow what lies
// between (here a second request, or the start of a body).
TEST(ParseRequest, HeadEndingBeforeTheSpanIsRefused) {
  // In each buffer the only CR LF CR LF is at the very end, while the head itself closes earlier
  // at a bare LF blank line. In the third buffer that closing is "\n\r\n".
  const std::string cases[] = {
      "GET / HTTP/1.1\nHost: a\n\nGET /admin HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST / HTTP/1.1\nHost: a\nContent-Length: 5\n\nhello\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\n\r\nX: y\r\n\r\n",
  };
  for (const std::string& buf : cases) {
    const auto end = find_header_end(ByteView(buf), 0);
    // find_header_end reports the buffer end, and parsing that whole span must be refused, since
    // the bytes after the real head end would otherwise be read as header lines.
    ASSERT_EQ(end, static_cast<int64_t>(buf.size())) << buf;
    EXPECT_EQ(parse(buf.substr(0, static_cast<size_t>(*end))), "malformed") << buf;
  }
  // Bare LF heads that end where the span ends still parse.
  EXPECT_EQ(parse("GET / HTTP/1.1\nHost: a\n\r\n"), "GET|/|HTTP/1.1|25|host=a;|");
}

// Checks the browser head field by field. The count of 8 covers Host, User-Agent, the three Accept
// fields, Referer, Connection and Cookie.
TEST(ParseRequest, BrowserHead) {
  ParseResult r = parse_request_headers(ByteView(kBrowser), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/static/app.js?v=3");
  EXPECT_EQ(r->head_length, static_cast<int64_t>(kBrowser.size()));
  EXPECT_EQ(r->headers.count(), 8);
  EXPECT_EQ(r->headers.get("user-agent")->sv(),
            "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  // Index 7 is last, the place that joined cookies always take.
  EXPECT_EQ(r->headers.name_at(7).sv(), "cookie");
  EXPECT_EQ(r->cookies, std::vector<std::string>{"sid=abc123"});
}
