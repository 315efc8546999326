#pragma once
// The header table used for every request and response, and the request
// head parser that fills one from the wire.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vintra_http/io/bytes.hpp"
#include "vintra_http/utils/result.hpp"

namespace vintra_http::header {

using io::bytes::ByteView;
using io::bytes::ByteWriter;

// A {name, value} pair to build a table from in one step.
struct Header {
  std::string name;
  std::string value;
};

// Header fields in one byte arena plus four int32 per header (name start,
// name length, value start, value length). Names are stored lower-case and
// matched ASCII case-insensitively; setting an existing name replaces its
// value in place, so no two headers share a name. The arena only grows.
//
// Views returned by get/name_at/value_at point into the arena: any later
// insertion may move it.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> pairs);
  explicit Headers(std::vector<Header> pairs);

  // Room for `arena_bytes` bytes and `header_count` headers.
  void reserve(int64_t arena_bytes, int64_t header_count);

  void set_bytes(ByteView name, ByteView value);
  void set(std::string_view name, std::string_view value) {
    set_bytes(ByteView(name), ByteView(value));
  }
  // Decimal text of `value`; "0" for 0 and negatives.
  void set_int(std::string_view name, int64_t value);
  // Removes the first header whose name matches; nothing when none does.
  void pop(std::string_view name);

  std::optional<ByteView> get(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) >= 0; }
  // Whether the first matching header's value equals `value` ignoring ASCII case.
  bool value_equals_ignore_case(std::string_view name, std::string_view value) const;
  // Whether the first matching header's value lists `token` among its
  // comma-separated elements, ignoring ASCII case and surrounding blanks
  // ("keep-alive, Close" lists "close").
  bool lists_token(std::string_view name, std::string_view token) const;
  // The "content-length" value when it is all digits, else 0.
  int64_t content_length() const;

  // Every header as name ": " value "\r\n"; UTF-8 sequences for code points
  // below 256 become their Latin-1 byte.
  void write_latin1_to(ByteWriter& writer) const;

  int64_t count() const { return static_cast<int64_t>(index_.size() / 4); }
  bool empty() const { return index_.empty(); }
  ByteView name_at(int64_t i) const;
  ByteView value_at(int64_t i) const;

  // Whether header i's stored name equals `name` ignoring ASCII case.
  bool _name_matches(int64_t i, ByteView name) const;
  // Number of the first header whose name matches, or -1.
  int64_t find(ByteView name) const;

  const std::vector<uint8_t>& arena() const { return arena_; }
  const std::vector<int32_t>& index() const { return index_; }

 private:
  friend struct HeadersAccess;  // the head parser's direct appends
  // Appends a header the caller knows to be absent.
  void append_new(ByteView name, ByteView value);
  // Capacity for `arena_bytes` more arena bytes and `index_entries` more
  // index entries.
  void make_room(size_t arena_bytes, size_t index_entries);
  static constexpr size_t kFirstArena = 256;
  static constexpr size_t kFirstIndex = 48;  // 12 headers

  std::vector<uint8_t> arena_;
  std::vector<int32_t> index_;
};

// Writes value bytes with UTF-8 sequences for code points < 256 folded to
// one Latin-1 byte; everything else is copied as is.
void write_latin1_value(ByteWriter& writer, ByteView value);

// ---- Request heads -------------------------------------------------------

// Index just past the first CR LF CR LF starting at or after
// max(scan_from - 3, 0), or none. `scan_from` is the length an earlier call
// already examined, so a terminator straddling the old end is still found.
std::optional<int64_t> find_header_end(ByteView buffer, int64_t scan_from);

// Why a head was refused; the numeric values are the failure kinds.
enum class HeadError : uint8_t {
  Malformed = 0,   // can never become a valid head
  Incomplete = 1,  // more bytes could still make it valid
  Empty = 2,       // nothing to parse
  // A Transfer-Encoding ending in "chunked" with another coding before it
  // (on its line or on an earlier one): well formed, but not decoded here.
  UnsupportedCoding = 3,
};

struct ParsedRequestHeaders {
  std::string method;        // as sent, case kept
  std::string path;          // target; absolute form reduced to its path
  std::string protocol;      // "HTTP/1.0", "HTTP/1.1" or "HTTP/1.<d>"
  Headers headers;           // all lines but Cookie, repeated names joined
                             // with ", ", plus one "cookie" joined with "; "
  std::vector<std::string> cookies;  // each Cookie line's value, trimmed
  int64_t head_length = 0;   // bytes up to and including the blank line

  // Whether the first "transfer-encoding" value mentions "chunked" (in any
  // case). After a successful parse a Transfer-Encoding always ends in it.
  bool is_chunked_body() const;
};

using ParseResult = utils::Result<ParsedRequestHeaders, HeadError>;

// Parses one request head (request line, header lines, blank line) and
// applies the framing rules: one Content-Length of at most 18 digits, not
// both Content-Length and Transfer-Encoding, a Transfer-Encoding ending in
// "chunked" (UnsupportedCoding when other codings come before it),
// exactly one non-empty Host on HTTP/1.1 (and never two Host
// lines), no folded lines, at most 100 header lines. `head` must end with
// the blank line: bytes after it make the head malformed. `last_len` > 0
// first checks that two line ends in a row occur from last_len - 3 on.
ParseResult parse_request_headers(ByteView head, int64_t last_len);

namespace detail {
// The same with the vector searches on or off, to check one against the other.
ParseResult parse_request_headers_using(ByteView head, int64_t last_len, bool simd);
std::optional<int64_t> find_header_end_using(ByteView buffer, int64_t scan_from, bool simd);
}  // namespace detail

}  // namespace vintra_http::header
