#pragma once
// Scanning primitives of the request head parser. Each takes a ByteReader
// and either succeeds (a count >= 0, the reader moved past what it
// consumed) or fails as kMalformed (-1: no more bytes can make it valid) or
// kIncomplete (-2: more bytes could). Nothing here allocates.
#include <cstdint>
#include <optional>

#include "vintra_http/io/bytes.hpp"

namespace vintra_http::http::parsing {

using io::bytes::ByteReader;
using io::bytes::ByteView;

inline constexpr int64_t kMalformed = -1;
inline constexpr int64_t kIncomplete = -2;
inline constexpr int64_t kMaxHeaders = 100;

// One header line as offsets from the start of the parsed buffer. No
// member initialisers: the parser's array of 100 is filled, not zeroed.
struct HTTPHeader {
  int64_t name_offset;
  int64_t name_length;
  int64_t value_offset;
  int64_t value_length;
};

// The request line as offsets from the start of the parsed buffer.
struct RequestLine {
  int64_t method_offset = 0;
  int64_t method_length = 0;
  int64_t target_offset = 0;
  int64_t target_length = 0;
  int64_t minor_version = 0;
};

// RFC 7230 tchar: digits, letters, "!#$%&'*+-.^_|~" and "`".
bool is_token_char(uint8_t b);

// The byte at the read position, or none at the end; never moves.
std::optional<uint8_t> try_peek(const ByteReader& reader);
// The same byte, moving past it; none and no move at the end.
std::optional<uint8_t> try_get_byte(ByteReader& reader);

// A token ending at `delimiter`. Success returns the token's length (it
// starts at the read position before the call, may be empty) and leaves the
// reader on the delimiter.
int64_t scan_token(ByteReader& reader, uint8_t delimiter);

// "HTTP/1.x": the minor digit 0..9, with the reader past it.
int64_t parse_http_version(ByteReader& reader);

// Header lines up to and including the blank line. Fills slots[count..]
// and returns the new count; at most `max_headers` lines. A line that
// starts with SP or HTAB (obsolete folding) is malformed.
int64_t parse_headers(ByteReader& reader, HTTPHeader* slots, int64_t count, int64_t max_headers);

// Request line and header lines of a whole head, as parse_request_headers
// steps 1-10 need them: returns the head length (bytes up to and including
// the blank line), or kMalformed / kIncomplete; 0 is never returned for a
// non-empty head. `header_count` gets the number of filled slots
// (`slots` must hold kMaxHeaders). `last_len` > 0 first checks that the
// head ends within it (see find_header_end).
int64_t scan_request_head(ByteView head, int64_t last_len, RequestLine& line, HTTPHeader* slots,
                          int64_t& header_count);

// Byte searches behind the primitives, in a plain and a vector form with
// equal results; exposed so the two can be checked against each other.
namespace detail {
// Index of the first byte < 0x20, == 0x7F or == delim; n when none.
int64_t find_ctl_or_scalar(const uint8_t* p, int64_t n, uint8_t delim);
int64_t find_ctl_or_sse2(const uint8_t* p, int64_t n, uint8_t delim);
// Index of the first byte < 0x20 other than HTAB, or == 0x7F; n when none.
int64_t find_value_end_scalar(const uint8_t* p, int64_t n);
int64_t find_value_end_sse2(const uint8_t* p, int64_t n);
// First p >= from with bytes p..p+3 == CR LF CR LF; -1 when none.
int64_t find_crlfcrlf_scalar(const uint8_t* p, int64_t n, int64_t from);
int64_t find_crlfcrlf_sse2(const uint8_t* p, int64_t n, int64_t from);

// scan_request_head / parse_headers with the vector searches on or off.
int64_t scan_request_head_using(ByteView head, int64_t last_len, RequestLine& line,
                                HTTPHeader* slots, int64_t& header_count, bool simd);
int64_t parse_headers_using(ByteReader& reader, HTTPHeader* slots, int64_t count,
                            int64_t max_headers, bool simd);
}  // namespace detail

}  // namespace vintra_http::http::parsing
