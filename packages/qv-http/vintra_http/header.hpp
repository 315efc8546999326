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
  std::vector<uint8_t> arena_;
  std::vector<int32_t> index_;
};

// Writes value bytes with UTF-8 sequences for code points < 256 folded to
// one Latin-1 byte; everything else is copied as is.
void write_latin1_value(ByteWriter& writer, ByteView value);

}  // namespace vintra_http::header
