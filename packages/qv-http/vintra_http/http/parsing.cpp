/*
 * Scans HTTP/1.x request heads in place: the request line and header lines are recorded as offsets
 * into the caller's buffer in RequestLine and HTTPHeader slots. Scanners return a length or
 * position, or kIncomplete or kMalformed, both negative as the r < 0 checks rely on, so a caller
 * can wait for more bytes or refuse the head. Byte searches have scalar and SSE2 forms chosen by a
 * template flag. scan_request_head runs, in order, the optional completeness check, the request
 * line, the version, its line end and then parse_headers.
 */
#include "vintra_http/http/parsing.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vintra_http::http::parsing {

namespace {

constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';

// Compile-time tchar table: digits, letters and the listed symbols are true, and every other byte,
// including all at or above 0x80, is false.
struct TokenTable {
  bool v[256] = {};
  constexpr TokenTable() {
    for (int c = '0'; c <= '9'; ++c) v[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) v[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) v[c] = true;
    for (const char* s = "!#$%&'*+-.^_|~`"; *s; ++s) v[static_cast<uint8_t>(*s)] = true;
  }
};
constexpr TokenTable kToken;

// Tab counts as a control byte here, unlike in find_value_end.
inline bool is_ctl(uint8_t b) { return b < 0x20 || b == 0x7F; }

#if defined(__SSE2__)
constexpr bool kHaveSimd = true;
#else
constexpr bool kHaveSimd = false;
#endif

// Chosen at compile time; both forms return the index of the first control byte, DEL or delim, or
// n when there is none.
template <bool kSimd>
inline int64_t find_ctl_or(const uint8_t* p, int64_t n, uint8_t delim) {
  if constexpr (kSimd) {
    return detail::find_ctl_or_sse2(p, n, delim);
  } else {
    return detail::find_ctl_or_scalar(p, n, delim);
  }
}

// Returns the index of the first byte that ends a header value, or n.
template <bool kSimd>
inline int64_t find_value_end(const uint8_t* p, int64_t n) {
  if constexpr (kSimd) {
    return detail::find_value_end_sse2(p, n);
  } else {
    return detail::find_value_end_scalar(p, n);
  }
}

// Token up to `delimiter`, checked in one pass: the first byte that is not
// a token character decides. The delimiter ends it; any other such byte is
// malformed now or once the delimiter arrives.
int64_t scan_token_impl(ByteReader& reader, uint8_t delimiter) {
  const uint8_t* p = reader.data();
  const int64_t n = reader.length();
  const int64_t start = reader.position();
  int64_t i = start;
  // When the delimiter is itself a token character, the slower loop in the else branch below must
  // also compare each byte with it.
  if (!kToken.v[delimiter]) {
    // The delimiter is not a token character, so the table alone finds the
    // stop; eight bytes per round while eight remain.
    for (; n - i >= 8; i += 8) {
      // On a miss at offset k, i is advanced by k so that stop sees the exact byte.
      if (!kToken.v[p[i]]) goto stop;
      if (!kToken.v[p[i + 1]]) { i += 1; goto stop; }
      if (!kToken.v[p[i + 2]]) { i += 2; goto stop; }
      if (!kToken.v[p[i + 3]]) { i += 3; goto stop; }
      if (!kToken.v[p[i + 4]]) { i += 4; goto stop; }
      if (!kToken.v[p[i + 5]]) { i += 5; goto stop; }
      if (!kToken.v[p[i + 6]]) { i += 6; goto stop; }
      if (!kToken.v[p[i + 7]]) { i += 7; goto stop; }
    }
    while (i < n && kToken.v[p[i]]) ++i;
  } else {
    while (i < n && kToken.v[p[i]] && p[i] != delimiter) ++i;
  }
stop:
  // Only token bytes up to the buffer's end means the delimiter may still arrive, so "GET" with
  // nothing after it is incomplete.
  if (i == n) return kIncomplete;
  // Any other non-token byte is final: "Host :" is malformed because the name must touch the
  // colon.
  if (p[i] != delimiter) return kMalformed;
  // The reader stops on the delimiter, not past it; callers step over it themselves.
  reader.skip(i - start);
  return i - start;
}

// Consumes one line end (LF or CR LF) at the read position.
inline int64_t eat_line_end(ByteReader& reader) {
  const uint8_t* p = reader.data();
  const int64_t n = reader.length();
  const int64_t i = reader.position();
  // Returns the number of bytes consumed, 1 or 2.
  if (i >= n) return kIncomplete;
  if (p[i] == LF) {
    reader.skip(1);
    return 1;
  }
  if (p[i] != CR) return kMalformed;
  // A CR as the last byte cannot be judged until its successor arrives.
  if (i + 1 >= n) return kIncomplete;
  if (p[i + 1] != LF) return kMalformed;
  reader.skip(2);
  return 2;
}

// Reads header lines from the reader position up to the blank line and stores them in slots[count]
// onward. It returns the new count after consuming the blank line. slots must hold max_headers
// entries. On kIncomplete the reader has already moved past each complete line stored so far.
template <bool kSimd>
int64_t parse_headers_impl(ByteReader& reader, HTTPHeader* slots, int64_t count,
                           int64_t max_headers) {
  const uint8_t* p = reader.data();
  const int64_t n = reader.length();
  for (;;) {
    int64_t i = reader.position();
    if (i >= n) return kIncomplete;
    const uint8_t first = p[i];
    // A line starting with CR or LF is the blank line ending the head; a CR not followed by LF is
    // malformed.
    if (first == LF || first == CR) {
      const int64_t r = eat_line_end(reader);
      return r < 0 ? r : count;
    }
    // The limit is checked only when another line starts, so exactly max_headers lines followed by
    // the blank line still pass.
    if (count >= max_headers) return kMalformed;
    // Obsolete line folding lets a line hide from other parsers' view of
    // the head: refused outright.
    if (first == ' ' || first == '\t') return kMalformed;

    const int64_t name_len = scan_token_impl(reader, ':');
    if (name_len < 0) return name_len;
    // A zero length means the line begins with ':'.
    if (name_len == 0) return kMalformed;
    const int64_t name_off = i;
    // scan_token_impl left the reader on the colon.
    i = reader.position() + 1;  // past ':'
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    // An empty value still parses: for "X:\r\n", value_off lands on the CR and the value length is
    // 0.
    if (i >= n) return kIncomplete;
    const int64_t value_off = i;
    // Stops at the first control byte other than tab, or at DEL; bytes at or above 0x80 stay in
    // the value.
    const int64_t stop = value_off + find_value_end<kSimd>(p + value_off, n - value_off);
    if (stop >= n) return kIncomplete;
    int64_t next;
    if (p[stop] == LF) {
      next = stop + 1;
    } else if (p[stop] == CR) {
      if (stop + 1 >= n) return kIncomplete;
      if (p[stop + 1] != LF) return kMalformed;
      next = stop + 2;
    } else {
      // Some other control byte, such as NUL or DEL, ended the value.
      return kMalformed;
    }
    int64_t end = stop;
    while (end > value_off && (p[end - 1] == ' ' || p[end - 1] == '\t')) --end;
    // The offsets are absolute positions in the reader's buffer.
    slots[count] = HTTPHeader{name_off, name_len, value_off, end - value_off};
    ++count;
    reader.skip(next - reader.position());
    // When the line end is the buffer's last byte, the blank line cannot be present yet.
    if (next >= n) return kIncomplete;
  }
}

// Whether two line ends in a row occur from `from` on.
int64_t check_complete(const uint8_t* p, int64_t n, int64_t from) {
  // run counts consecutive line ends, and any other byte resets it, so both "\r\n\r\n" and "\n\n"
  // complete the head.
  int run = 0;
  int64_t i = from;
  while (i < n) {
    if (p[i] == LF) {
      ++run;
      ++i;
    } else if (p[i] == CR) {
      // A CR as the last byte might still be followed by LF.
      if (i + 1 >= n) return kIncomplete;
      if (p[i + 1] != LF) return kMalformed;
      ++run;
      i += 2;
    } else {
      run = 0;
      ++i;
    }
    if (run == 2) return 0;
  }
  return kIncomplete;
}

// Fills line and slots and returns the head length, which is the position just past the blank
// line.
template <bool kSimd>
int64_t scan_request_head_impl(ByteView head, int64_t last_len, RequestLine& line,
                               HTTPHeader* slots, int64_t& header_count) {
  // Zeroed first, so a failed scan never leaves an earlier count behind.
  header_count = 0;
  const uint8_t* p = head.data();
  const int64_t n = head.size();
  if (n <= 0) return kIncomplete;
  if (last_len > 0) {
    // Rescans the last 3 bytes of the earlier length, so a blank line straddling the old end is
    // found; last_len 2 gives from 0. The check returns early while no blank line exists yet, and
    // parsing continues only when it returns 0.
    const int64_t from = (last_len < 3 ? 3 : last_len) - 3;
    const int64_t r = check_complete(p, n, from);
    if (r < 0) return r;
  }
  ByteReader reader(head);
  // Blank lines before the request line are tolerated.
  while (!reader.exhausted() && (p[reader.position()] == LF || p[reader.position()] == CR)) {
    const int64_t r = eat_line_end(reader);
    if (r < 0) return r;
  }
  line.method_offset = reader.position();
  const int64_t method_len = scan_token_impl(reader, ' ');
  if (method_len < 0) return method_len;
  // A request line beginning with a space has an empty method.
  if (method_len == 0) return kMalformed;
  line.method_length = method_len;

  int64_t i = reader.position();
  while (i < n && p[i] == ' ') ++i;
  // Target: up to the next space; any other byte below 0x21 or 0x7F is
  // malformed (this is also what a request line without a version hits).
  const int64_t stop = i + find_ctl_or<kSimd>(p + i, n - i, ' ');
  // The target may still be arriving.
  if (stop >= n) return kIncomplete;
  // The scan stopped at a control byte or DEL rather than at a space.
  if (p[stop] != ' ') return kMalformed;
  if (stop == i) return kMalformed;
  line.target_offset = i;
  line.target_length = stop - i;
  i = stop;
  while (i < n && p[i] == ' ') ++i;
  // The version has not arrived yet.
  if (i >= n) return kIncomplete;
  reader.skip(i - reader.position());

  const int64_t minor = parse_http_version(reader);
  if (minor < 0) return minor;
  line.minor_version = minor;
  // This line end also refuses extra bytes after the digit: "HTTP/1.10" is malformed because '0'
  // is neither CR nor LF.
  const int64_t le = eat_line_end(reader);
  if (le < 0) return le;

  const int64_t count = parse_headers_impl<kSimd>(reader, slots, 0, kMaxHeaders);
  if (count < 0) return count;
  header_count = count;
  // The reader stands just past the blank line, which is the head's length.
  return reader.position();
}

}  // namespace

// The same table also checks trailer field names in the chunked decoder.
bool is_token_char(uint8_t b) { return kToken.v[b]; }

std::optional<uint8_t> try_peek(const ByteReader& reader) {
  if (reader.exhausted()) return std::nullopt;
  return reader.data()[reader.position()];
}

// Like try_peek, but it also advances past the byte.
std::optional<uint8_t> try_get_byte(ByteReader& reader) {
  if (reader.exhausted()) return std::nullopt;
  const uint8_t b = reader.data()[reader.position()];
  reader.skip(1);
  return b;
}

int64_t scan_token(ByteReader& reader, uint8_t delimiter) {
  return scan_token_impl(reader, delimiter);
}

int64_t parse_http_version(ByteReader& reader) {
  // At least nine bytes are required, so "HTTP/1.1" alone at the buffer's end stays incomplete
  // until the byte after it can be seen.
  if (reader.remaining_count() <= 8) return kIncomplete;
  const uint8_t* p = reader.data() + reader.position();
  static const char kPrefix[] = "HTTP/1.";
  for (int k = 0; k < 7; ++k) {
    // "HTTP/2.0" fails here, at index 5.
    if (p[k] != static_cast<uint8_t>(kPrefix[k])) return kMalformed;
  }
  if (p[7] < '0' || p[7] > '9') return kMalformed;
  reader.skip(8);
  // Returns the minor digit, 0 to 9.
  return p[7] - '0';
}

// The public entry points use SSE2 whenever the build has it.
int64_t parse_headers(ByteReader& reader, HTTPHeader* slots, int64_t count, int64_t max_headers) {
  return parse_headers_impl<kHaveSimd>(reader, slots, count, max_headers);
}

int64_t scan_request_head(ByteView head, int64_t last_len, RequestLine& line, HTTPHeader* slots,
                          int64_t& header_count) {
  return scan_request_head_impl<kHaveSimd>(head, last_len, line, slots, header_count);
}

namespace detail {

int64_t scan_request_head_using(ByteView head, int64_t last_len, RequestLine& line,
                                HTTPHeader* slots, int64_t& header_count, bool simd) {
  // On a build without SSE2, simd true still takes the scalar path, because kHaveSimd is false.
  if (simd) return scan_request_head_impl<kHaveSimd>(head, last_len, line, slots, header_count);
  return scan_request_head_impl<false>(head, last_len, line, slots, header_count);
}

int64_t parse_headers_using(ByteReader& reader, HTTPHeader* slots, int64_t count,
                            int64_t max_headers, bool simd) {
  if (simd) return parse_headers_impl<kHaveSimd>(reader, slots, count, max_headers);
  return parse_headers_impl<false>(reader, slots, count, max_headers);
}

// These scalar loops are the reference forms that the SSE2 forms must match.
int64_t find_ctl_or_scalar(const uint8_t* p, int64_t n, uint8_t delim) {
  for (int64_t i = 0; i < n; ++i) {
    if (is_ctl(p[i]) || p[i] == delim) return i;
  }
  return n;
}

int64_t find_value_end_scalar(const uint8_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    // Tab is allowed inside values.
    if ((p[i] < 0x20 && p[i] != '\t') || p[i] == 0x7F) return i;
  }
  return n;
}

int64_t find_crlfcrlf_scalar(const uint8_t* p, int64_t n, int64_t from) {
  // A negative from is clamped to 0. The result is the start index of CR LF CR LF, or -1.
  for (int64_t i = from < 0 ? 0 : from; i + 4 <= n; ++i) {
    if (p[i] == CR && p[i + 1] == LF && p[i + 2] == CR && p[i + 3] == LF) return i;
  }
  return -1;
}

#if defined(__SSE2__)

namespace {

inline __m128i load16(const uint8_t* q) {
  // Unaligned loads, so a block may start at any position.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// Lanes holding a byte <= 0x1F: min(v, 0x1F) == v, unsigned.
inline __m128i below_space(__m128i v) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
}

// Bit k is set when byte k is a control byte, DEL or delim, which is the same set that
// find_ctl_or_scalar tests.
inline uint32_t ctl_or_mask(const uint8_t* q, __m128i d) {
  const __m128i v = load16(q);
  const __m128i m = _mm_or_si128(below_space(v), _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)),
                                                              _mm_cmpeq_epi8(v, d)));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}

inline uint32_t value_end_mask(const uint8_t* q) {
  const __m128i v = load16(q);
  // andnot removes tab from the control lanes, so the mask matches find_value_end_scalar.
  const __m128i ctl = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), below_space(v));
  const __m128i m = _mm_or_si128(ctl, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}

// Positions q..q+15 that start CR LF CR LF; reads q..q+18. Most blocks of
// a head hold no CR LF CR LF, so the last byte's test goes first.
inline uint32_t crlfcrlf_mask(const uint8_t* q) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  // Start positions where byte q+2 is CR and byte q+3 is LF.
  const __m128i last = _mm_and_si128(_mm_cmpeq_epi8(load16(q + 3), lf), _mm_cmpeq_epi8(load16(q + 2), cr));
  if (_mm_movemask_epi8(last) == 0) return 0;
  // Only start positions whose first two bytes are also CR and LF remain.
  const __m128i m = _mm_and_si128(
      last, _mm_and_si128(_mm_cmpeq_epi8(load16(q), cr), _mm_cmpeq_epi8(load16(q + 1), lf)));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}

// 16 bytes per step with an exit at the first block that hits: heads are
// made of short runs, so a wider block mostly computes masks past the hit.
template <class Mask>
inline int64_t first_hit(const uint8_t* p, int64_t n, Mask mask, int64_t& i) {
  // When it returns -1, i is the first unscanned byte, and the caller finishes the tail with the
  // scalar loop.
  for (; n - i >= 16; i += 16) {
    const uint32_t m = mask(p + i);
    // The lowest set bit is the earliest hit, and m is nonzero, so ctz is defined.
    if (m != 0) return i + __builtin_ctz(m);
  }
  return -1;
}

}  // namespace

int64_t find_ctl_or_sse2(const uint8_t* p, int64_t n, uint8_t delim) {
  const __m128i d = _mm_set1_epi8(static_cast<char>(delim));
  int64_t i = 0;
  const int64_t hit = first_hit(p, n, [d](const uint8_t* q) { return ctl_or_mask(q, d); }, i);
  if (hit >= 0) return hit;
  // Tail of fewer than 16 bytes; the scalar index is relative to p + i.
  return i + find_ctl_or_scalar(p + i, n - i, delim);
}

int64_t find_value_end_sse2(const uint8_t* p, int64_t n) {
  int64_t i = 0;
  const int64_t hit = first_hit(p, n, value_end_mask, i);
  if (hit >= 0) return hit;
  return i + find_value_end_scalar(p + i, n - i);
}

int64_t find_crlfcrlf_sse2(const uint8_t* p, int64_t n, int64_t from) {
  int64_t i = from < 0 ? 0 : from;
  // Each block tests 16 start positions and reads 19 bytes.
  for (; n - i >= 19; i += 16) {
    const uint32_t m = crlfcrlf_mask(p + i);
    if (m != 0) return i + __builtin_ctz(m);
  }
  // With n 30 and from 0, the block at 0 tests starts 0 to 15; then 14 bytes remain, fewer than
  // 19, so the scalar loop tests starts 16 to 26.
  return find_crlfcrlf_scalar(p, n, i);
}

#else

// Without SSE2 these names forward to the scalar loops, so the same detail calls build everywhere.
int64_t find_ctl_or_sse2(const uint8_t* p, int64_t n, uint8_t delim) {
  return find_ctl_or_scalar(p, n, delim);
}
int64_t find_value_end_sse2(const uint8_t* p, int64_t n) { return find_value_end_scalar(p, n); }
int64_t find_crlfcrlf_sse2(const uint8_t* p, int64_t n, int64_t from) {
  return find_crlfcrlf_scalar(p, n, from);
}

#endif

}  // namespace detail

}  // namespace vintra_http::http::parsing
